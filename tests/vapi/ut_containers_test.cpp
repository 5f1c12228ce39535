/*
 * Tests an AVL tree, an embedded-link FIFO list, a sorted array of fixed capacity and a counted
 * list ordered by key. The tree runs through random operations beside a std::map, with its
 * structure verified after each step. The others follow short scripts that also look at internal
 * state such as tail pointers, counts and freed slots. List entries are objects on the test's
 * stack, so the lists hold pointers to them and do not own them.
 */
#include "vapi/ut_containers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

// Height of a subtree, checking order, balance factors and AVL shape on the way.
int checked_height(const AvlNode* n, std::int64_t lo, std::int64_t hi, bool* ok) {
    if (n == nullptr) return 0;
    // The limits are exclusive and narrow on the way down, so a key is checked against all its
    // ancestors and not just its parent.
    if (n->key <= lo || n->key >= hi) *ok = false;
    const int l = checked_height(n->left, lo, n->key, ok);
    const int r = checked_height(n->right, n->key, hi, ok);
    // Balance is right height minus left height. The flag is only ever cleared, so a fault deep
    // down survives the rest of the walk.
    if (n->balance != r - l || n->balance < -1 || n->balance > 1) *ok = false;
    return 1 + (l > r ? l : r);
}

bool tree_is_sound(const UT_AVLTree* t) {
    bool ok = true;
    // The limits lie one outside the 32-bit range, which takes 64-bit arithmetic. With INT32_MIN
    // itself as the lower limit, a valid INT32_MIN key would be rejected.
    checked_height(t->root, std::int64_t{INT32_MIN} - 1, std::int64_t{INT32_MAX} + 1, &ok);
    return ok;
}

// An in-order walk, so a correct tree yields its keys ascending, the same order in which std::map
// iterates.
void collect(const AvlNode* n, std::vector<std::int32_t>* out) {
    if (n == nullptr) return;
    collect(n->left, out);
    out->push_back(n->key);
    collect(n->right, out);
}

TEST(AvlTree, RandomisedAgainstAMap) {
    UT_AVLTree* tree = UT_CreateAVLTree();
    ASSERT_NE(tree, nullptr);
    std::map<std::int32_t, void*> model;
    // The fixed seed makes a failing step repeatable.
    std::mt19937 rng(11);
    // Extremes a subtracting comparison gets wrong, mixed with a small dense range.
    const std::int32_t specials[] = {INT32_MIN, INT32_MAX, static_cast<std::int32_t>(0xFFFFFFFFu), 0, 1, -2};
    // With 66 pool entries and 6000 steps, keys recur often, so adding a present key and removing
    // an absent one both get exercised.
    std::vector<std::int32_t> pool(std::begin(specials), std::end(specials));
    for (int i = 0; i < 60; ++i) pool.push_back(static_cast<std::int32_t>(rng() % 200) - 100);
    bool saw_rotation_remove = false;
    for (int step = 0; step < 6000; ++step) {
        const std::int32_t key = pool[rng() % pool.size()];
        // Step plus one is never null, so stored data cannot be mistaken for the null that a
        // missed search returns.
        void* data = reinterpret_cast<void*>(static_cast<std::uintptr_t>(step + 1));
        switch (rng() % 3) {
            case 0: {
                // A duplicate is refused with -1 and the first data stays, so the model is left
                // unchanged as well.
                const int want = model.count(key) ? -1 : 0;
                ASSERT_EQ(UT_AddToAVLTree(tree, key, data), want) << key;
                if (want == 0) model[key] = data;
                break;
            }
            case 1: {
                const bool had = model.erase(key) > 0;
                const AvlNode* root_before = tree->root;
                UT_RemFromAVLTree(tree, key);
                // Only the addresses are compared, as the old root may be gone after the removal.
                saw_rotation_remove |= had && root_before != tree->root;
                break;
            }
            default: {
                const auto it = model.find(key);
                ASSERT_EQ(UT_SearchInAVLTree(tree, key), it == model.end() ? nullptr : it->second);
            }
        }
        ASSERT_TRUE(tree_is_sound(tree)) << "after step " << step;
        std::vector<std::int32_t> keys;
        collect(tree->root, &keys);
        // Equal sizes are asserted first, which keeps the index below within keys.
        ASSERT_EQ(keys.size(), model.size());
        std::size_t i = 0;
        for (const auto& [k, v] : model) ASSERT_EQ(keys[i++], k);
    }
    // Makes sure that the random run included removals that changed the root.
    EXPECT_TRUE(saw_rotation_remove);
    EXPECT_EQ(UT_SearchInAVLTree(tree, INT32_MIN), model.count(INT32_MIN) ? model[INT32_MIN] : nullptr);
    UT_DeleteAVLTree(tree);
}

TEST(AvlTree, ShapesOfSmallTrees) {
    UT_AVLTree* t = UT_CreateAVLTree();
    // Ascending keys would form a chain without rotations. Adding 3 makes 2 the root, adding 6
    // moves 4 to the top, and adding 7 lifts 6 above 5, which leaves a full tree of height 3.
    for (int k = 1; k <= 7; ++k) ASSERT_EQ(UT_AddToAVLTree(t, k, nullptr), 0);
    ASSERT_EQ(t->root->key, 4);
    EXPECT_EQ(t->root->left->key, 2);
    EXPECT_EQ(t->root->right->key, 6);
    EXPECT_EQ(t->root->balance, 0);
    EXPECT_EQ(UT_AddToAVLTree(t, 5, nullptr), -1);
    EXPECT_TRUE(tree_is_sound(t));
    UT_RemFromAVLTree(t, 4);
    EXPECT_EQ(t->root->key, 5);  // leftmost of the right subtree
    EXPECT_TRUE(tree_is_sound(t));
    UT_DeleteAVLTree(t);

    t = UT_CreateAVLTree();
    // Key 2 falls between 3 and its left child 1, so a single rotation is not enough: 2 has to
    // rise two levels.
    for (int k : {3, 1, 2}) UT_AddToAVLTree(t, k, nullptr);
    EXPECT_EQ(t->root->key, 2);
    EXPECT_EQ(t->root->left->balance, 0);
    EXPECT_EQ(t->root->right->balance, 0);
    UT_DeleteAVLTree(t);
}

TEST(AvlTree, NullTreeIsRefused) {
    EXPECT_EQ(UT_AddToAVLTree(nullptr, 1, nullptr), -1);
    EXPECT_EQ(UT_SearchInAVLTree(nullptr, 1), nullptr);
    EXPECT_NE(UT_RemFromAVLTree(nullptr, 1), 0);
    UT_DeleteAVLTree(nullptr);
}

// The link is part of the record and the list allocates no node for it, so a record must outlive
// its stay in a list.
struct Rec {
    UT_ListLink link;
    int v;
};

TEST(FifoList, OrderAndRemovalAnywhere) {
    UT_List* l = UT_CreateList();
    Rec a{{}, 1}, b{{}, 2}, c{{}, 3};
    EXPECT_EQ(UT_IsListEmpty(l), 1);
    UT_AddToTail(l, &a.link);
    UT_AddToTail(l, &b.link);
    UT_AddToTail(l, &c.link);
    UT_RemoveNode(l, &c.link);  // the last: the tail must follow
    EXPECT_EQ(l->last, &b.link);
    // With a stale tail, c would be hung behind itself and b.link.next would not lead to it.
    UT_AddToTail(l, &c.link);
    EXPECT_EQ(b.link.next, &c.link);
    UT_RemoveNode(l, &a.link);
    EXPECT_EQ(UT_GetFrontNode(l), &b.link);
    Rec stranger{{}, 9};
    UT_RemoveNode(l, &stranger.link);  // not in the list: nothing changes
    UT_RemoveNode(l, &b.link);
    UT_RemoveNode(l, &c.link);
    EXPECT_EQ(UT_IsListEmpty(l), 1);
    EXPECT_EQ(l->last, nullptr);
    EXPECT_EQ(UT_IsListEmpty(nullptr), 1);
    UT_DelLinkedList(l);
}

TEST(SortedArray, CapacityMissesAndReuse) {
    UT_SortedArray* a = UT_CreateSortedArray(2);
    int x = 0, y = 0;
    const UT_ArrayElement seven{7, &x}, three{3, &y}, nine{9, nullptr};
    ASSERT_EQ(UT_AddElement(a, &seven), 0);
    ASSERT_EQ(UT_AddElement(a, &three), 0);
    EXPECT_EQ(a->elements[0].key, 3u);
    EXPECT_EQ(a->elements[1].key, 7u);
    // Both slots are taken, so the third key is refused and the array stays as it was.
    EXPECT_EQ(UT_AddElement(a, &nine), -1);
    EXPECT_EQ(UT_RemElement(a, &nine), -1);
    EXPECT_EQ(UT_SearchElement(7, a)->value, &x);  // the semaphore came back after the miss
    EXPECT_EQ(UT_RemElement(a, &three), 0);
    EXPECT_EQ(UT_SearchElement(3, a), nullptr);
    EXPECT_EQ(UT_SearchElement(0, a), nullptr);  // below the only key: stops at index 0
    EXPECT_EQ(a->count, 1u);
    // The remaining key 7 has moved down to index 0, and the vacated slot is marked free again.
    EXPECT_EQ(a->elements[1].key, kSortedArrayFreeKey);
    UT_DeleteSortedArray(a);
}

TEST(SortedArray, SearchFindsEveryKeyOfAFullArray) {
    UT_SortedArray* a = UT_CreateSortedArray(20);
    for (std::uint32_t k : {19u, 0u, 5u, 0xFFFFFFF0u, 3u, 11u, 7u}) {
        const UT_ArrayElement e{k, nullptr};
        UT_AddElement(a, &e);
    }
    for (std::uint32_t k : {19u, 0u, 5u, 0xFFFFFFF0u, 3u, 11u, 7u}) EXPECT_NE(UT_SearchElement(k, a), nullptr) << k;
    // The misses fall between neighbours, such as 4 between 3 and 5 or 20 between 19 and
    // 0xFFFFFFF0, and above the greatest key.
    for (std::uint32_t k : {1u, 4u, 20u, 0xFFFFFFFDu}) EXPECT_EQ(UT_SearchElement(k, a), nullptr) << k;
    UT_DeleteSortedArray(a);
}

std::vector<std::uint32_t> keys_of(const UT_LinkList* l, std::vector<void*>* entries = nullptr) {
    std::vector<std::uint32_t> out;
    for (const UT_LinkNode* n = l->first; n != nullptr; n = n->next) {
        out.push_back(n->key);
        if (entries) entries->push_back(n->entry);
    }
    return out;
}

TEST(CountedList, SortedInsertionAmongEqualKeys) {
    // Only the addresses serve as entries; the values are not read.
    int e5a, e5b, e9, e7, e9b, e5c;
    UT_LinkList* l = UT_create_linklist();
    // Order by step: a; b a; b a 9; b a 7 9; b a 7 9 9b; c b a 7 9 9b, where a, b and c are the
    // entries with key 5.
    ASSERT_EQ(UT_add_node_sorted_timer(l, &e5a, 5), 0);
    UT_add_node_sorted_timer(l, &e5b, 5);
    UT_add_node_sorted_timer(l, &e9, 9);
    UT_add_node_sorted_timer(l, &e7, 7);
    UT_add_node_sorted_timer(l, &e9b, 9);
    UT_add_node_sorted_timer(l, &e5c, 5);
    std::vector<void*> entries;
    EXPECT_EQ(keys_of(l, &entries), (std::vector<std::uint32_t>{5, 5, 5, 7, 9, 9}));
    // Behind equal keys, except an equal first key: then in front of it.
    EXPECT_EQ(entries, (std::vector<void*>{&e5c, &e5b, &e5a, &e7, &e9, &e9b}));
    EXPECT_EQ(l->count, 6u);
    EXPECT_EQ(UT_delete_node(l, &e9b), &e9b);  // the last: the tail must follow
    EXPECT_EQ(l->last->entry, &e9);
    EXPECT_EQ(UT_delete_node(l, &e9b), nullptr);
    EXPECT_EQ(UT_delete_node_beg(l), &e5c);
    // Six less the two successful removals; the miss in between must not lower the count.
    EXPECT_EQ(l->count, 4u);
    EXPECT_EQ(UT_add_node_sorted_timer(nullptr, &e5a, 1), -1);
    UT_delete_linklist(l);
}

TEST(CountedList, DueTest) {
    struct Case { std::uint32_t first; std::uint32_t now; int want; };
    // The result is 2 before the key is reached, 1 exactly at it and 0 once it has passed. The
    // last rows mark the edge of wrap handling: 0xFFFFFF9C, 100 below the wrap, counts as passed
    // at clock 99 but not at 100, and 0xFFFFFF9B does not count even at 3.
    const Case cases[] = {
        {0xFFFFFFF0u, 3, 0},  // the clock wrapped past the key
        {10, 3, 2}, {10, 10, 1}, {10, 11, 0}, {0xFFFFFF9Bu, 3, 2}, {0xFFFFFF9Cu, 99, 0}, {0xFFFFFF9Cu, 100, 2},
    };
    int entry;
    for (const auto& c : cases) {
        UT_LinkList* l = UT_create_linklist();
        UT_add_node_end(l, &entry, c.first);
        EXPECT_EQ(UT_compare_first_entry(l, c.now), c.want) << c.first << " at " << c.now;
        UT_delete_linklist(l);
    }
    UT_LinkList* empty = UT_create_linklist();
    // 255 stands apart from the three timing results, so a caller can tell that there is no entry
    // to compare.
    EXPECT_EQ(UT_compare_first_entry(empty, 0), 255);
    EXPECT_EQ(UT_compare_first_entry(nullptr, 0), 255);
    UT_delete_linklist(empty);
}

}  // namespace
