// The library's four small containers: an AVL tree of 32-bit keys, a FIFO list of caller
// records, a sorted array of {key, value} and a counted list kept in key order (the timer
// list). The first three lock themselves; the counted list is guarded by its user.
#pragma once

#include <semaphore.h>

#include <cstdint>

// ---- AVL tree ----
struct AvlNode {
    AvlNode* left;
    AvlNode* right;
    std::int8_t balance;  // height(right) - height(left)
    std::int32_t key;
    void* data;  // the caller's record, not owned
};
using AvlCompare = int (*)(const AvlNode*, const AvlNode*);

struct UT_AVLTree {
    AvlNode* root;
    AvlCompare compare;
    sem_t* sem;
};

UT_AVLTree* UT_CreateAVLTree();
int UT_AddToAVLTree(UT_AVLTree* tree, std::int32_t key, void* data);
int UT_RemFromAVLTree(UT_AVLTree* tree, std::int32_t key);
void* UT_SearchInAVLTree(UT_AVLTree* tree, std::int32_t key);
void UT_DeleteAVLTree(UT_AVLTree* tree);

AvlNode* AVL_Search(UT_AVLTree* tree, const AvlNode* probe);
int AVL_Insert(AvlNode** slot, AvlCompare compare, AvlNode* node);
int AVL_Remove(AvlNode** slot, AvlCompare compare, AvlNode* node);
int AVL_RemoveRoot(AvlNode** slot, AvlCompare compare);
void AVL_SwingLeft(AvlNode** slot);
void AVL_SwingRight(AvlNode** slot);
void AVL_Balance(AvlNode* root);
// Three-way: -1, 0, 1 (a difference would overflow for keys of opposite sign).
int AVL_Cmpint(const AvlNode* a, const AvlNode* b);

// ---- FIFO list: caller records whose first member is the link ----
struct UT_ListLink {
    UT_ListLink* next;
};
struct UT_List {
    UT_ListLink* first;
    UT_ListLink* last;
    sem_t* sem;
};

UT_List* UT_CreateList();
void UT_AddToFront(UT_List* list, UT_ListLink* node);
void UT_AddToTail(UT_List* list, UT_ListLink* node);
void UT_RemoveNode(UT_List* list, UT_ListLink* node);
UT_ListLink* UT_GetFrontNode(UT_List* list);
int UT_IsListEmpty(UT_List* list);
void UT_DelLinkedList(UT_List* list);

// ---- Sorted array ----
inline constexpr std::uint32_t kSortedArrayFreeKey = 0xFFFFFFFE;
struct UT_ArrayElement {
    std::uint32_t key;
    void* value;
};
struct UT_SortedArray {
    UT_ArrayElement* elements;
    unsigned capacity;
    unsigned count;
    sem_t* sem;
};

UT_SortedArray* UT_CreateSortedArray(unsigned capacity);
int UT_AddElement(UT_SortedArray* array, const UT_ArrayElement* element);
int UT_RemElement(UT_SortedArray* array, const UT_ArrayElement* element);
UT_ArrayElement* UT_SearchElement(std::uint32_t key, UT_SortedArray* array);
void UT_DeleteSortedArray(UT_SortedArray* array);
void UT_SortArray(UT_SortedArray* array);

// ---- Counted list (no lock) ----
struct UT_LinkNode {
    std::uint32_t key;
    void* entry;  // not owned
    UT_LinkNode* next;
};
struct UT_LinkList {
    UT_LinkNode* first;
    UT_LinkNode* last;
    unsigned count;
};

UT_LinkList* UT_create_linklist();
void UT_delete_linklist(UT_LinkList* list);  // frees the nodes and the header, not the entries
// Every add returns 0, or -1 for a null list or when memory is short.
int UT_add_node_beg(UT_LinkList* list, void* entry, std::uint32_t key);
int UT_add_node_end(UT_LinkList* list, void* entry, std::uint32_t key);
int UT_add_node_sorted(UT_LinkList* list, void* entry, std::uint32_t key);
int UT_add_node_sorted_timer(UT_LinkList* list, void* entry, std::uint32_t key);
void* UT_delete_node(UT_LinkList* list, void* entry);
void* UT_delete_node_beg(UT_LinkList* list);
UT_LinkNode* UT_get_node_beg(UT_LinkList* list);
std::int64_t UT_get_first_entry_ID(UT_LinkList* list);
// 1 the first key equals now, 0 it is due, 2 not yet, 255 null or empty list.
int UT_compare_first_entry(UT_LinkList* list, std::uint32_t now);
int UT_modulo_compare(std::uint32_t key, std::uint32_t now);
void UT_display_lnl(UT_LinkList* list);
void* UT_calloc(std::size_t size, std::size_t count);
