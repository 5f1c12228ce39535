/*
 * Keeps caller records in a balanced tree, a linked queue, a sorted array and a counted list, and
 * frees only its own nodes and headers, never the records. Adding, removing and searching in the
 * first three run under the container's semaphore through SemHold; the AVL_ functions and
 * UT_SortArray take no lock and rely on their caller to hold it. The semaphore does not nest, so
 * code that holds it must not call a locking function on the same container. Deleting one of these
 * three destroys its semaphore, so no other thread may still be using it.
 */
#include "vapi/ut_containers.h"

#include <cstdio>
#include <cstdlib>

#include "vapi/ut_log.h"
#include "vapi/ut_os.h"

using vapi::kModUtil;
using vapi::trace;

namespace {

// Holds a container's semaphore for one operation.
class SemHold {
public:
    explicit SemHold(sem_t* s) : s_(s) { UT_SemWait(s_, kUtWaitForever); }
    // Posting in the destructor covers the early returns too, so a duplicate key or a full array
    // still releases the container.
    ~SemHold() { UT_SemPost(s_); }
    // A copy would post a second time and let two threads in at once.
    SemHold(const SemHold&) = delete;
    SemHold& operator=(const SemHold&) = delete;

private:
    sem_t* s_;
};

// The subtree at slot lost height on its left (after a removal there).
int left_shrank(AvlNode** slot) {
    // The result is 1 when the whole subtree became lower, so the parent must adjust its own
    // balance, and 0 when its height is unchanged.
    AvlNode* root = *slot;
    root->balance += 1;
    // The balance was -1: the deeper side came down to the other's height, so the subtree lost a
    // level.
    if (root->balance == 0) return 1;
    // The balance was 0: the right side still sets the height.
    if (root->balance == 1) return 0;
    const int b = root->right->balance;
    // The balance is now 2. With a left height of h and a right child whose two subtrees are both
    // h+1, one rotation leaves the old root at +1 and the new root at -1, and the height stays
    // h+3.
    if (b == 0) {
        AVL_SwingLeft(slot);
        (*slot)->balance = -1;
        (*slot)->left->balance = 1;
        return 0;
    }
    // The right child leans right: one rotation levels both nodes and the subtree ends one level
    // lower.
    if (b == 1) {
        AVL_SwingLeft(slot);
        (*slot)->balance = 0;
        (*slot)->left->balance = 0;
        return 1;
    }
    // The right child leans left, so a single rotation would only move the excess across. Turning
    // the child first brings the middle grandchild to the top, and AVL_Balance then needs that
    // node's old balance, so it comes last.
    AVL_SwingRight(&root->right);
    AVL_SwingLeft(slot);
    AVL_Balance(*slot);
    return 1;
}

// Mirror image of left_shrank, for a removal on the right: same results, with the signs and
// rotations swapped.
int right_shrank(AvlNode** slot) {
    AvlNode* root = *slot;
    root->balance -= 1;
    if (root->balance == 0) return 1;
    if (root->balance == -1) return 0;
    const int b = root->left->balance;
    if (b == -1) {
        AVL_SwingRight(slot);
        (*slot)->balance = 0;
        (*slot)->right->balance = 0;
        return 1;
    }
    if (b == 0) {
        AVL_SwingRight(slot);
        (*slot)->balance = 1;
        (*slot)->right->balance = -1;
        return 0;
    }
    AVL_SwingLeft(&root->left);
    AVL_SwingRight(slot);
    AVL_Balance(*slot);
    return 1;
}

// The zeroed memory leaves next null, so a node can be put at the tail without setting it.
UT_LinkNode* new_link_node(void* entry, std::uint32_t key) {
    auto* n = static_cast<UT_LinkNode*>(UT_calloc(sizeof(UT_LinkNode), 1));
    if (n == nullptr) return nullptr;
    n->key = key;
    n->entry = entry;
    return n;
}

// Keeps keys in ascending unsigned order. An equal key goes in front when it matches the first
// node, otherwise behind its equals: adding 5 to 3, 5, 9 puts it after the existing 5.
int insert_sorted(UT_LinkList* list, void* entry, std::uint32_t key) {
    if (list == nullptr) return -1;
    if (list->first == nullptr || list->first->key >= key) return UT_add_node_beg(list, entry, key);
    if (list->last->key <= key) return UT_add_node_end(list, entry, key);
    UT_LinkNode* at = list->first;
    while (at->next != nullptr && at->next->key <= key) at = at->next;
    // The last key is greater than the new one here, so the node lands before the tail and
    // list->last stays right.
    UT_LinkNode* n = new_link_node(entry, key);
    if (n == nullptr) {
        UT_ErrorLog(kModUtil, "Not enough memory");
        return -1;
    }
    n->next = at->next;
    at->next = n;
    list->count++;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- AVL tree

int AVL_Cmpint(const AvlNode* a, const AvlNode* b) { return a->key < b->key ? -1 : (a->key > b->key ? 1 : 0); }

// Rotates left: the right child, which must exist, takes the root's place and hands its left
// subtree to the old root. Key order is kept but the balances are not updated; the callers set
// them.
void AVL_SwingLeft(AvlNode** slot) {
    AvlNode* a = *slot;
    AvlNode* b = a->right;
    a->right = b->left;
    b->left = a;
    *slot = b;
}

// Mirror of AVL_SwingLeft; here the left child must exist.
void AVL_SwingRight(AvlNode** slot) {
    AvlNode* a = *slot;
    AvlNode* b = a->left;
    a->left = b->right;
    b->right = a;
    *slot = b;
}

// Sets the balances after a double rotation, when root still carries the balance it had as the
// middle grandchild. With -1 its left subtree was the deeper one: that went to the left node, now
// level, while the right node received the shorter one and leans right (+1).
void AVL_Balance(AvlNode* root) {
    if (root->balance == 0) {
        root->left->balance = 0;
        root->right->balance = 0;
    } else if (root->balance == -1) {
        root->left->balance = 0;
        root->right->balance = 1;
    } else {
        root->left->balance = -1;
        root->right->balance = 0;
    }
    root->balance = 0;
}

// Inserts recursively and returns 1 when the subtree at slot grew taller, which tells the parent
// to change its balance. Taking the address of the link lets a rotation replace the subtree's root
// in place.
int AVL_Insert(AvlNode** slot, AvlCompare compare, AvlNode* node) {
    node->left = node->right = nullptr;
    node->balance = 0;
    AvlNode* root = *slot;
    if (root == nullptr) {
        *slot = node;
        return 1;
    }
    if (compare(root, node) > 0) {
        if (root->left == nullptr) {
            root->left = node;
            root->balance -= 1;
            // With no right child the new leaf adds a level (-1); with one it only fills the gap
            // (0).
            return root->balance == -1;
        }
        if (!AVL_Insert(&root->left, compare, node)) return 0;
        root->balance -= 1;
        if (root->balance == -1) return 1;
        if (root->balance == 0) return 0;
        // The balance is now -2. A left child leaning left needs one rotation, one leaning right
        // needs two; it cannot be level, because it has just grown.
        if (root->left->balance < 0) {
            AVL_SwingRight(slot);
            (*slot)->balance = 0;
            (*slot)->right->balance = 0;
        } else {
            AVL_SwingLeft(&root->left);
            AVL_SwingRight(slot);
            AVL_Balance(*slot);
        }
        // The rotation brings the subtree back to its height before the insertion, so no ancestor
        // has to change.
        return 0;
    }
    if (root->right == nullptr) {
        root->right = node;
        root->balance += 1;
        return root->balance == 1;
    }
    if (!AVL_Insert(&root->right, compare, node)) return 0;
    root->balance += 1;
    if (root->balance == 1) return 1;
    if (root->balance == 0) return 0;
    if (root->right->balance > 0) {
        AVL_SwingLeft(slot);
        (*slot)->balance = 0;
        (*slot)->left->balance = 0;
    } else {
        AVL_SwingRight(&root->right);
        AVL_SwingLeft(slot);
        AVL_Balance(*slot);
    }
    return 0;
}

// Unlinks this very node, matched by address, without freeing it. Returns 1 when the subtree
// became lower; 0 means either an unchanged height or a node that was not found.
int AVL_Remove(AvlNode** slot, AvlCompare compare, AvlNode* node) {
    AvlNode* root = *slot;
    if (root == nullptr) return 0;
    if (root == node) return AVL_RemoveRoot(slot, compare);
    const int c = compare(root, node);
    // Rotations can leave equal keys on either side, so on a tie the left side is searched first
    // and then the right.
    if (c >= 0) {
        if (root->left != nullptr && AVL_Remove(&root->left, compare, node)) return left_shrank(slot);
        if (c > 0) return 0;
    }
    if (root->right != nullptr && AVL_Remove(&root->right, compare, node)) return right_shrank(slot);
    return 0;
}

// Unlinks the node at slot without freeing it. With at most one child, that child moves up and the
// subtree loses a level.
int AVL_RemoveRoot(AvlNode** slot, AvlCompare compare) {
    AvlNode* root = *slot;
    if (root->left == nullptr) {
        *slot = root->right;
        return 1;
    }
    if (root->right == nullptr) {
        *slot = root->left;
        return 1;
    }
    AvlNode* rep;
    // The replacement is the nearest key on the deeper side: the largest on the left, or the
    // smallest on the right, which also serves when both are level.
    if (root->balance < 0) {
        for (rep = root->left; rep->right != nullptr; rep = rep->right) {
        }
    } else {
        for (rep = root->right; rep->left != nullptr; rep = rep->left) {
        }
    }
    // Removing the replacement through the normal path updates the balances below and at the root
    // before they are copied into it.
    const int shrank = AVL_Remove(slot, compare, rep);
    root = *slot;  // removing from the heavier (or an equal) side never rotates here
    rep->left = root->left;
    rep->right = root->right;
    rep->balance = root->balance;
    *slot = rep;
    // The height drops only if the deeper side shrank to match the other. From 0 the balance
    // becomes -1 and the left side still holds the height.
    return rep->balance == 0 ? shrank : 0;
}

// The probe needs only the fields the tree's compare function reads, here the key.
AvlNode* AVL_Search(UT_AVLTree* tree, const AvlNode* probe) {
    if (tree == nullptr) return nullptr;
    AvlNode* n = tree->root;
    while (n != nullptr) {
        const int c = tree->compare(n, probe);
        if (c == 0) return n;
        n = c > 0 ? n->left : n->right;
    }
    return nullptr;
}

UT_AVLTree* UT_CreateAVLTree() {
    auto* tree = static_cast<UT_AVLTree*>(std::calloc(1, sizeof(UT_AVLTree)));
    if (tree == nullptr) return nullptr;
    tree->compare = AVL_Cmpint;
    // A count of one makes the semaphore a mutex.
    tree->sem = UT_SemInit(1);
    if (tree->sem == nullptr) {
        UT_ErrorLog(kModUtil, "UT_CreateAVLTree : SemInit failed so tree can not be created");
        std::free(tree);
        return nullptr;
    }
    return tree;
}

int UT_AddToAVLTree(UT_AVLTree* tree, std::int32_t key, void* data) {
    if (tree == nullptr) return -1;
    SemHold hold(tree->sem);
    AvlNode probe{};
    probe.key = key;
    // The check and the insertion share one hold, so two threads cannot both add the same key.
    if (AVL_Search(tree, &probe) != nullptr) {
        trace(kModUtil, 4, "The key =% d is already present in the AVL Tree\n", key);
        return -1;
    }
    auto* node = static_cast<AvlNode*>(std::calloc(1, sizeof(AvlNode)));
    if (node == nullptr) return -1;
    node->key = key;
    node->data = data;
    AVL_Insert(&tree->root, tree->compare, node);
    return 0;
}

int UT_RemFromAVLTree(UT_AVLTree* tree, std::int32_t key) {
    if (tree == nullptr) {
        trace(kModUtil, 4, "Tree Pointer passed is invalid\n");
        return -1;
    }
    SemHold hold(tree->sem);
    AvlNode probe{};
    probe.key = key;
    AvlNode* node = AVL_Search(tree, &probe);
    if (node == nullptr) {
        trace(kModUtil, 4, "The key =% d is not present in the AVL Tree.\n", key);
        return -1;
    }
    AVL_Remove(&tree->root, tree->compare, node);
    // Only the tree's node is freed; data stays with the caller.
    std::free(node);
    return 0;
}

void* UT_SearchInAVLTree(UT_AVLTree* tree, std::int32_t key) {
    if (tree == nullptr) {
        trace(kModUtil, 4, "Tree Pointer passed is invalid\n");
        return nullptr;
    }
    SemHold hold(tree->sem);
    AvlNode probe{};
    probe.key = key;
    AvlNode* node = AVL_Search(tree, &probe);
    return node ? node->data : nullptr;
}

void UT_DeleteAVLTree(UT_AVLTree* tree) {
    if (tree == nullptr) {
        trace(kModUtil, 4, "The pointer of AVL tree passed to free memoryis NULL");
        return;
    }
    {
        // The inner block ends the hold before the semaphore is destroyed; otherwise the
        // destructor would post to a destroyed one.
        SemHold hold(tree->sem);
        while (tree->root != nullptr) {
            AvlNode* n = tree->root;
            // Unlinking comes before the free, since it still reads the node's children.
            AVL_RemoveRoot(&tree->root, tree->compare);
            std::free(n);
        }
    }
    UT_SemDestroy(tree->sem);
    std::free(tree);
}

// ---------------------------------------------------------------- FIFO list

UT_List* UT_CreateList() {
    auto* list = static_cast<UT_List*>(std::calloc(1, sizeof(UT_List)));
    if (list == nullptr) {
        trace(kModUtil, 4, "Memory couldn't be alloted to linked list");
        return nullptr;
    }
    list->sem = UT_SemInit(1);
    if (list->sem == nullptr) {
        UT_ErrorLog(kModUtil, "UT_CreateList : SemInit failed so List can not be created");
        std::free(list);
        return nullptr;
    }
    return list;
}

// The link lives inside the caller's record, so nothing is allocated, and a record can be in only
// one list at a time through that link.
void UT_AddToFront(UT_List* list, UT_ListLink* node) {
    if (node == nullptr) {
        trace(kModUtil, 4, "Node passed to UT_AddToFront is NULL");
        return;
    }
    if (list == nullptr) return;
    SemHold hold(list->sem);
    node->next = list->first;
    list->first = node;
    if (list->last == nullptr) list->last = node;
}

void UT_AddToTail(UT_List* list, UT_ListLink* node) {
    if (list == nullptr) {
        UT_ErrorLog(kModUtil, "UT_AddToTail: Adding to null list\n");
        return;
    }
    if (node == nullptr) {
        trace(kModUtil, 4, "Node passed to UT_AddToTail is NULL");
        return;
    }
    SemHold hold(list->sem);
    // Clears a link left from earlier use, which would otherwise extend the list past its tail.
    node->next = nullptr;
    if (list->last == nullptr) {
        list->first = list->last = node;
    } else {
        list->last->next = node;
        list->last = node;
    }
}

void UT_RemoveNode(UT_List* list, UT_ListLink* node) {
    if (node == nullptr) {
        trace(kModUtil, 4, "Node passed to UT_RemoveNode was NULL");
        return;
    }
    if (list == nullptr) return;
    SemHold hold(list->sem);
    if (list->first == nullptr) {
        trace(kModUtil, 4, "Linked list is EMPTY");
        return;
    }
    UT_ListLink* prev = nullptr;
    for (UT_ListLink* at = list->first; at != nullptr; prev = at, at = at->next) {
        if (at != node) continue;
        if (prev == nullptr) list->first = at->next; else prev->next = at->next;
        // Moves the tail back to the previous node, or to null when the only node goes;
        // UT_AddToTail relies on null to recognise an empty list.
        if (list->last == at) list->last = prev;
        at->next = nullptr;
        return;
    }
}

UT_ListLink* UT_GetFrontNode(UT_List* list) {
    if (list == nullptr) {
        trace(kModUtil, 4, "Pointer to linked list is NULL");
        return nullptr;
    }
    SemHold hold(list->sem);
    if (list->first == nullptr) trace(kModUtil, 2, "Uninitialized link list");
    // The node stays in the list; UT_RemoveNode takes it out.
    return list->first;
}

int UT_IsListEmpty(UT_List* list) {
    if (list == nullptr) return 1;
    SemHold hold(list->sem);
    return list->first == nullptr ? 1 : 0;
}

// Frees the header and the semaphore only; records still linked remain the caller's.
void UT_DelLinkedList(UT_List* list) {
    if (list == nullptr) return;
    UT_SemDestroy(list->sem);
    std::free(list);
}

// ---------------------------------------------------------------- sorted array

UT_SortedArray* UT_CreateSortedArray(unsigned capacity) {
    auto* array = static_cast<UT_SortedArray*>(std::calloc(1, sizeof(UT_SortedArray)));
    if (array == nullptr) return nullptr;
    // A capacity of 0 still asks for one slot, because calloc may return null for zero elements
    // and that would look like a failure.
    array->elements = static_cast<UT_ArrayElement*>(std::calloc(capacity ? capacity : 1, sizeof(UT_ArrayElement)));
    if (array->elements == nullptr) {
        std::free(array);
        return nullptr;
    }
    for (unsigned i = 0; i < capacity; ++i) array->elements[i].key = kSortedArrayFreeKey;
    array->capacity = capacity;
    array->sem = UT_SemInit(1);
    if (array->sem == nullptr) {
        UT_ErrorLog(kModUtil, "UT_CreateSortedArray : SemInit failed so array can not be created");
        std::free(array->elements);
        std::free(array);
        return nullptr;
    }
    return array;
}

void UT_SortArray(UT_SortedArray* array) {
    if (array == nullptr || array->count < 2) return;
    for (unsigned pass = 0; pass + 1 < array->count; ++pass) {
        // Each pass carries the largest remaining key to the end, so the next can stop one slot
        // earlier.
        for (unsigned i = 0; i + 1 < array->count - pass; ++i) {
            if (array->elements[i + 1].key < array->elements[i].key) {
                const UT_ArrayElement t = array->elements[i];
                array->elements[i] = array->elements[i + 1];
                array->elements[i + 1] = t;
            }
        }
    }
}

int UT_AddElement(UT_SortedArray* array, const UT_ArrayElement* element) {
    if (array == nullptr || element == nullptr) {
        trace(kModUtil, 4, "Array passed for adding an element was NULL");
        return -1;
    }
    SemHold hold(array->sem);
    if (array->count >= array->capacity) {
        trace(kModUtil, 4, "Array passed is already full");
        return -1;
    }
    // Duplicate keys are accepted; a search then returns whichever one the bisection meets first.
    array->elements[array->count++] = *element;
    UT_SortArray(array);
    return 0;
}

int UT_RemElement(UT_SortedArray* array, const UT_ArrayElement* element) {
    if (array == nullptr || element == nullptr) return -1;
    SemHold hold(array->sem);
    for (unsigned i = 0; i < array->count; ++i) {
        if (array->elements[i].key != element->key) continue;
        array->elements[i].key = kSortedArrayFreeKey;
        array->elements[i].value = nullptr;
        // The sort must run while count still includes the freed slot, so that its high key
        // carries it to the end. Removing 5 from 3, 5, 9 gives 3, free, 9, then 3, 9, free, and
        // the decrement drops the last slot.
        UT_SortArray(array);
        array->count--;
        return 0;
    }
    UT_ErrorLog(kModUtil, "UT_RemElement: Element not found\n");
    return -1;
}

UT_ArrayElement* UT_SearchElement(std::uint32_t key, UT_SortedArray* array) {
    if (array == nullptr) return nullptr;
    trace(kModUtil, 1, "UT_SearchElement Entry\n");
    SemHold hold(array->sem);
    if (array->count == 0) {
        trace(kModUtil, 1, "UT_SearchElement Exit - No Element in the List\n");
        return nullptr;
    }
    unsigned low = 0, high = array->count - 1;
    while (low <= high) {
        const unsigned mid = (low + high) / 2;
        if (array->elements[mid].key == key) {
            trace(kModUtil, 1, "UT_SearchElement Exit - SUCCESS\n");
            // This points into the array itself, so a later add or removal can put a different
            // element in the slot.
            return &array->elements[mid];
        }
        if (key > array->elements[mid].key) {
            low = mid + 1;
        } else {
            // The indexes are unsigned: mid - 1 at 0 would wrap to the maximum and keep the loop
            // running out of bounds.
            if (mid == 0) break;
            high = mid - 1;
        }
    }
    trace(kModUtil, 1, "UT_SearchElement Exit - Failure\n");
    return nullptr;
}

void UT_DeleteSortedArray(UT_SortedArray* array) {
    if (array == nullptr) return;
    UT_SemDestroy(array->sem);
    std::free(array->elements);
    std::free(array);
}

// ---------------------------------------------------------------- counted list

void* UT_calloc(std::size_t size, std::size_t count) { return std::calloc(count, size); }

UT_LinkList* UT_create_linklist() { return static_cast<UT_LinkList*>(UT_calloc(sizeof(UT_LinkList), 1)); }

void UT_delete_linklist(UT_LinkList* list) {
    if (list == nullptr) return;
    while (list->first != nullptr) UT_delete_node_beg(list);
    std::free(list);
}

int UT_add_node_beg(UT_LinkList* list, void* entry, std::uint32_t key) {
    UT_LinkNode* n = list ? new_link_node(entry, key) : nullptr;
    if (n == nullptr) {
        UT_ErrorLog(kModUtil, "Not enough memory");
        return -1;
    }
    n->next = list->first;
    list->first = n;
    if (list->last == nullptr) list->last = n;
    list->count++;
    return 0;
}

int UT_add_node_end(UT_LinkList* list, void* entry, std::uint32_t key) {
    UT_LinkNode* n = list ? new_link_node(entry, key) : nullptr;
    if (n == nullptr) {
        UT_ErrorLog(kModUtil, "Not enough memory");
        return -1;
    }
    if (list->last == nullptr) list->first = n; else list->last->next = n;
    list->last = n;
    list->count++;
    return 0;
}

int UT_add_node_sorted(UT_LinkList* list, void* entry, std::uint32_t key) { return insert_sorted(list, entry, key); }

int UT_add_node_sorted_timer(UT_LinkList* list, void* entry, std::uint32_t key) {
    return insert_sorted(list, entry, key);
}

// Matches the record's address, not its key, and unlinks the first node holding it. Returns the
// entry, or null when it is not in the list.
void* UT_delete_node(UT_LinkList* list, void* entry) {
    if (list == nullptr) return nullptr;
    UT_LinkNode* prev = nullptr;
    for (UT_LinkNode* at = list->first; at != nullptr; prev = at, at = at->next) {
        if (at->entry != entry) continue;
        if (prev == nullptr) list->first = at->next; else prev->next = at->next;
        if (list->last == at) list->last = prev;
        list->count--;
        std::free(at);
        return entry;
    }
    return nullptr;
}

void* UT_delete_node_beg(UT_LinkList* list) {
    if (list == nullptr) return nullptr;
    UT_LinkNode* n = list->first;
    if (n == nullptr) {
        trace(kModUtil, 4, "UT_delete_node_beg:Link LIST EMPTY!!!");
        return nullptr;
    }
    list->first = n->next;
    // Without this, last would point to the freed node and the next add at the end would write
    // through it.
    if (list->last == n) list->last = nullptr;
    list->count--;
    void* entry = n->entry;
    std::free(n);
    return entry;
}

UT_LinkNode* UT_get_node_beg(UT_LinkList* list) {
    if (list == nullptr) {
        UT_ErrorLog(kModUtil, "Linklist not initialise");
        return nullptr;
    }
    return list->first;
}

std::int64_t UT_get_first_entry_ID(UT_LinkList* list) {
    if (list == nullptr || list->first == nullptr) {
        UT_ErrorLog(kModUtil, "Linklist not initialise");
        return -1;
    }
    // The 64-bit result keeps the error value -1 distinct from the key 0xFFFFFFFF.
    return list->first->key;
}

int UT_modulo_compare(std::uint32_t key, std::uint32_t now) {
    // Covers a counter that wrapped past zero: 0xFFFFFF9C is 100 below the wrap, so a key of
    // 0xFFFFFFF0 is due at now = 5, though it is numerically far greater.
    if (key >= 0xFFFFFF9Cu && now <= 99) return 0;
    return key >= now ? 2 : 0;
}

int UT_compare_first_entry(UT_LinkList* list, std::uint32_t now) {
    if (list == nullptr || list->first == nullptr) return 255;
    // Equality is tested first because UT_modulo_compare would answer 2 for it. A first key of 10
    // gives 2 at now = 9, 1 at 10 and 0 at 11.
    if (list->first->key == now) return 1;
    return UT_modulo_compare(list->first->key, now);
}

void UT_display_lnl(UT_LinkList* list) {
    if (list == nullptr) return;
    for (UT_LinkNode* n = list->first; n != nullptr; n = n->next) std::printf("%u \r\n", n->key);
}
