// Array, RedBlackTree and HashMap: growth and refusal rules, the red-black
// invariants under random inserts and erases, node reuse, bucket widening,
// rehashing and its rollback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <cstdlib>
#include <new>

#include "containers/array.h"
#include "containers/hash_map.h"
#include "containers/red_black_tree.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "tarn/log.h"
#include "tarn/utils.h"

// Every allocation of this test program comes through here, so that a test
// can make the Nth allocation from now fail.
namespace {
// Counts down once per allocation, and the one that brings it to 0 fails. Armed with 3, the first
// two allocations succeed and the third fails; the counter then rests at 0, so one arming gives
// one failure. It is a plain int: threads may allocate at once only while it is 0, when
// NextAllocationFails() reads it and writes nothing.
int allocations_until_failure = 0;  // 0: disarmed
// Stays set after the countdown is back at 0, so a test can tell that the failure was really
// delivered. The next FailingAllocation clears it.
bool allocation_failure_fired = false;

bool NextAllocationFails() {
  if (allocations_until_failure == 0) return false;
  if (--allocations_until_failure != 0) return false;
  allocation_failure_fired = true;
  return true;
}

// malloc(0) may return null, which the operators below would take for exhausted memory. Asking for
// one byte keeps a zero-sized new from failing by itself.
void* Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
}  // namespace

// An injected failure takes the same way out as real exhaustion: p is null and bad_alloc is
// thrown. No new-handler is called.
void* operator new(std::size_t size) {
  void* p = NextAllocationFails() ? nullptr : Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// Forwards to the single-object form, so a new[] counts as one step of the countdown, not two.
void* operator new[](std::size_t size) { return operator new(size); }
// The non-throwing form reports failure as null. It asks NextAllocationFails() itself, so both
// kinds of allocation share one countdown and a test need not know which kind the container uses.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return NextAllocationFails() ? nullptr : Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// The replaced operators pair malloc with free; GCC cannot see that pairing
// through the replacement at -O2 and warns about each release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The size is ignored, as free() needs only the pointer. The sized forms are replaced too, so that
// each release matches the malloc above whichever form the compiler picks.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace Tarn::Collections {
namespace {

// Makes the `n`th allocation from now fail, while alive.
class FailingAllocation {
 public:
  // `n` starts at 1 for the very next allocation; 0 would arm nothing. The flag is cleared first
  // so that fired() speaks of this object alone. Both variables are global, so two of these
  // objects must not overlap.
  explicit FailingAllocation(int n) {
    allocation_failure_fired = false;
    allocations_until_failure = n;
  }
  // Disarms a countdown that was never used up. Without this, an operation needing fewer than `n`
  // allocations would leave the failure waiting for some later, unrelated allocation.
  ~FailingAllocation() { allocations_until_failure = 0; }
  bool fired() const { return allocation_failure_fired; }
};

using QuillTest::LogCapture;

// ---------------------------------------------------------------- Array

TEST(ArrayTest, CreateRefusesBadParameters) {
  struct Case {
    uint32_t initial, max_count, step;
  };
  // Each row breaks one rule: a maximum of 0, a step of 0, and an initial capacity of 11 above the
  // maximum of 10.
  const Case cases[] = {{0, 0, 1}, {0, 10, 0}, {11, 10, 1}};
  for (const Case& c : cases) {
    Array<uint32_t> array;
    LogCapture log;
    EXPECT_FALSE(array.Create(c.initial, c.max_count, c.step, false, 0))
        << c.initial << " " << c.max_count << " " << c.step;
    EXPECT_TRUE(log.Saw(3));
  }
}

// The low 24 bits of the word hold the growth step and the top bit follows the grow type: step 7
// reads 0x10000007 with type 0 and 0x90000007 with type 1. A new array has step 0x96, which is
// 150, and Release() brings back that same word together with capacity 0.
TEST(ArrayTest, FlagsWordAfterConstructionCreateAndRelease) {
  Array<uint32_t> array;
  EXPECT_EQ(array.flags(), 0x90000096u);
  ASSERT_TRUE(array.Create(2, 100, 7, false, 0));
  EXPECT_EQ(array.flags(), 0x10000007u);
  ASSERT_TRUE(array.Create(2, 100, 7, false, 1));
  EXPECT_EQ(array.flags(), 0x90000007u);
  array.Release();
  EXPECT_EQ(array.flags(), 0x90000096u);
  EXPECT_EQ(array.capacity(), 0u);
  // The step keeps its low 24 bits; one with none set keeps the largest step.
  struct Case {
    uint32_t step, kept;
  };
  for (const Case& c : {Case{0x00FFFFFF, 0x00FFFFFF}, Case{0x01000007, 7},
                        Case{0x33333333, 0x00333333}, Case{0x01000000, 0x00FFFFFF}}) {
    ASSERT_TRUE(array.Create(0, 100, c.step, false, 0));
    EXPECT_EQ(array.GrowthStep(), c.kept) << c.step;
  }
}

// Grow type 0 adds the step. Type 1 adds the larger of the step and half the capacity, rounded
// down: 10 + 5 = 15, 15 + 7 = 22, 22 + 11 = 33. With step 8 from 4 the step wins twice (12, 20),
// then half of 20 wins (30). In the last row 4 + 4 = 8 is cut to the maximum of 6.
TEST(ArrayTest, CapacityFollowsTheGrowthRule) {
  struct Case {
    uint32_t grow_type, step, initial, max_count;
    std::vector<uint32_t> capacities;  // after each growth
  };
  const Case cases[] = {
      {0, 3, 0, 100, {3, 6, 9}},
      {1, 2, 10, 100, {15, 22, 33}},  // half the capacity beats the step
      {1, 8, 4, 100, {12, 20, 30}},
      {0, 4, 0, 6, {4, 6}},  // clamped to the maximum
  };
  for (const Case& c : cases) {
    Array<uint32_t> array;
    ASSERT_TRUE(array.Create(c.initial, c.max_count, c.step, false, c.grow_type));
    std::vector<uint32_t> seen;
    uint32_t capacity = array.capacity();
    // Adds until as many growths were seen as the case lists. A refused Add also ends the loop, so
    // an array that stops growing too early shows up as a shorter list and not as an endless loop.
    for (uint32_t i = 0; seen.size() < c.capacities.size() && array.Add(i); ++i) {
      if (array.capacity() != capacity) seen.push_back(capacity = array.capacity());
    }
    EXPECT_EQ(seen, c.capacities) << "grow type " << c.grow_type << " step " << c.step;
  }
}

TEST(ArrayTest, FullArrayAtItsMaximumRefusesAnotherElement) {
  Array<uint32_t> array;
  // Step 4 gives capacity 4, and the next growth is cut from 8 to 5. The sixth element then has
  // nowhere to go, and the refusal must leave the count and the last value, 40, as they were.
  ASSERT_TRUE(array.Create(0, 5, 4, false, 0));
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(array.Add(i * 10));
  LogCapture log;
  EXPECT_FALSE(array.Add(99));
  EXPECT_TRUE(log.Saw(3));
  EXPECT_EQ(array.count(), 5u);
  uint32_t last = 0;
  ASSERT_TRUE(array.Get(4, &last));
  EXPECT_EQ(last, 40u);
}

TEST(ArrayTest, SetOverwritesAppendsAndRefusesGaps) {
  Array<uint32_t> array;
  // Capacity 1 makes the first Set fit and the second one grow. The refused Set at index 3 must
  // not raise the count, which is checked at the end.
  ASSERT_TRUE(array.Create(1, 10, 1, false, 0));
  EXPECT_TRUE(array.Set(0, 5));   // append at count
  EXPECT_TRUE(array.Set(1, 6));   // append, growing
  EXPECT_TRUE(array.Set(0, 7));   // overwrite
  EXPECT_FALSE(array.Set(3, 8));  // beyond count
  uint32_t out = 0;
  EXPECT_FALSE(array.Get(2, &out));  // at count
  ASSERT_TRUE(array.Get(0, &out));
  EXPECT_EQ(out, 7u);
  ASSERT_TRUE(array.Get(1, &out));
  EXPECT_EQ(out, 6u);
  EXPECT_EQ(array.count(), 2u);
}

TEST(ArrayTest, PopBackRemovesTheLastElementAndFailsWhenEmpty) {
  Array<uint32_t> array;
  ASSERT_TRUE(array.Create(2, 10, 1, false, 0));
  EXPECT_FALSE(array.PopBack());
  ASSERT_TRUE(array.Add(1));
  ASSERT_TRUE(array.Add(2));
  EXPECT_TRUE(array.PopBack());
  EXPECT_EQ(array.count(), 1u);
  uint32_t out = 0;
  // Get is bounded by the count and not by the capacity of 2, so a popped element can no longer be
  // read although its place still exists.
  EXPECT_FALSE(array.Get(1, &out));
}

TEST(ArrayTest, CallerStorageIsKeptUntilGrowthMovesToOwnedStorage) {
  // Declared before the array, so it outlives the array that borrows it.
  uint32_t local[2];
  Array<uint32_t> array;
  ASSERT_TRUE(array.CreateFromExistingStorage(local, 2, 100, 4, 0, false));
  EXPECT_FALSE(array.OwnsStorage());
  ASSERT_TRUE(array.Add(1));
  ASSERT_TRUE(array.Add(2));
  // Two elements fill the storage exactly. Being full is no reason to move; only the third Add is.
  EXPECT_EQ(array.data(), local);
  ASSERT_TRUE(array.Add(3));  // grows: elements copied out of the caller's storage
  EXPECT_NE(array.data(), local);
  EXPECT_TRUE(array.OwnsStorage());
  // The growth starts from the caller's capacity: 2 plus a step of 4 gives 6.
  EXPECT_EQ(array.capacity(), 6u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(array.At(i), i + 1);
}

TEST(ArrayTest, FixedSizeArrayNeverGrows) {
  uint32_t local[2];
  Array<uint32_t> array;
  // The last argument fixes the size. The maximum of 100 and the step of 4 would otherwise allow
  // the third Add, as in the test above.
  ASSERT_TRUE(array.CreateFromExistingStorage(local, 2, 100, 4, 0, true));
  ASSERT_TRUE(array.Add(1));
  ASSERT_TRUE(array.Add(2));
  LogCapture log;
  EXPECT_FALSE(array.Add(3));
  EXPECT_TRUE(log.Saw(3));
  EXPECT_EQ(array.count(), 2u);
  EXPECT_EQ(array.data(), local);
}

TEST(ArrayTest, WalkVisitsInIndexOrderUntilTheFunctionRefuses) {
  Array<uint32_t> array;
  ASSERT_TRUE(array.Create(0, 10, 2, false, 0));
  for (uint32_t v : {4u, 5u, 6u, 7u}) ASSERT_TRUE(array.Add(v));
  std::vector<uint32_t> visited;
  // Records the element before judging it, so the refused 6 is among the visited values while 7 is
  // not. A walk cut short returns false.
  auto stop_at_six = [](uint32_t, const uint32_t& element, void* user) {
    static_cast<std::vector<uint32_t>*>(user)->push_back(element);
    return element != 6;
  };
  EXPECT_FALSE(array.Walk(stop_at_six, &visited));
  EXPECT_EQ(visited, (std::vector<uint32_t>{4, 5, 6}));
}

// --------------------------------------------------------- RedBlackTree

using Tree = RedBlackTree<uint32_t, uint8_t>;

// Checks every red-black invariant of `tree`, and that its keys in order are
// `expected`. Returns "" or what is wrong.
class TreeChecker {
 public:
  // Keeps a reference and no copy: one checker can follow a tree through many changes, but the
  // tree must outlive it.
  explicit TreeChecker(const Tree& tree) : tree_(tree) {}

  // Checks the root first, then lets BlackHeight() walk the tree, which collects the keys in order
  // and stops at the first broken rule. The keys are compared only after a clean walk, since a
  // broken one leaves them incomplete. State from an earlier call is cleared, so Check() can be
  // repeated.
  std::string Check(const std::set<uint32_t>& expected) {
    keys_.clear();
    error_.clear();
    uint32_t root = tree_.Root();
    if (root != Tree::kNil) {
      if (tree_.NodeAt(root).color != Tree::kBlack) return "root is not black";
      if (tree_.NodeAt(root).parent != Tree::kNil) return "root has a parent";
    }
    BlackHeight(root, 0);
    if (!error_.empty()) return error_;
    // The form with four iterators also compares the lengths, so a missing or surplus key counts
    // as a difference.
    if (!std::equal(keys_.begin(), keys_.end(), expected.begin(), expected.end())) {
      return "keys in order differ from the expected set";
    }
    if (tree_.Count() != expected.size()) return "count differs from the number of keys";
    return "";
  }

 private:
  // Black nodes on every path below `node`, or -1 after setting error_.
  int BlackHeight(uint32_t node, int depth) {
    // An empty subtree counts as one black node. A red leaf therefore returns 1 and a black leaf
    // 2, and a black node with a single red child balances as 1 against 1.
    if (node == Tree::kNil) return 1;
    // A red-black tree of n keys is at most 2 * log2(n + 1) deep, about 25 for the 6000 keys of
    // the largest tree here. Going past 64 means the links loop, and the limit ends the recursion.
    if (depth > 64) return Fail("tree deeper than 64: a cycle");
    const Tree::Node& n = tree_.NodeAt(node);
    if (n.color != Tree::kRed && n.color != Tree::kBlack) return Fail("stray colour");
    for (uint32_t child : {n.left, n.right}) {
      if (child == Tree::kNil) continue;
      if (tree_.NodeAt(child).parent != node) return Fail("child does not name its parent");
      if (n.color == Tree::kRed && tree_.NodeAt(child).color == Tree::kRed) {
        return Fail("red node with a red child");
      }
    }
    int left = BlackHeight(n.left, depth + 1);
    if (left < 0) return -1;
    // The left subtree has been walked by now, so the last collected key is this node's
    // predecessor. Using >= makes equal keys fail as well.
    if (!keys_.empty() && keys_.back() >= n.key) return Fail("keys out of order");
    keys_.push_back(n.key);
    int right = BlackHeight(n.right, depth + 1);
    if (right < 0) return -1;
    if (left != right) return Fail("black heights differ");
    return left + (n.color == Tree::kBlack ? 1 : 0);
  }

  // Keeps only the first message, and the -1 makes each caller give up in turn, so the error names
  // the place where the walk first went wrong.
  int Fail(const std::string& what) {
    if (error_.empty()) error_ = what;
    return -1;
  }

  const Tree& tree_;
  std::vector<uint32_t> keys_;
  std::string error_;
};

TEST(RedBlackTreeTest, InvariantsHoldAfterEveryRandomInsertAndErase) {
  Tree tree;
  ASSERT_TRUE(tree.Create(0, 100000, 16, false, 0));
  TreeChecker checker(tree);
  std::set<uint32_t> model;
  // The fixed seed makes each run repeat the same steps, so the step number in a failure message
  // can be reproduced.
  std::mt19937 random(20261222);
  for (int step = 0; step < 4000; ++step) {
    uint32_t key = random() % 300;
    // A key that is present is erased two times out of three and otherwise left alone; an absent
    // key is inserted. Drawing from only 300 keys keeps both cases frequent.
    bool erase = model.count(key) != 0 && random() % 3 != 0;
    if (erase) {
      // Half of the erasures go by key and half by node index, so both entry points meet the same
      // tree shapes.
      if (random() % 2 == 0) {
        ASSERT_TRUE(tree.Erase(key, nullptr, nullptr));
      } else {
        uint32_t node = tree.Find(key, nullptr, nullptr);
        ASSERT_NE(node, Tree::kNil);
        ASSERT_TRUE(tree.EraseIterator(node));
      }
      model.erase(key);
    } else if (model.count(key) == 0) {
      ASSERT_TRUE(tree.Insert(key, static_cast<uint8_t>(key), nullptr, nullptr, nullptr));
      model.insert(key);
    } else {
      continue;
    }
    std::string problem = checker.Check(model);
    ASSERT_EQ(problem, "") << "after " << (erase ? "erasing " : "inserting ") << key << " at step "
                           << step;
  }
  // The node storage never exceeds the most keys ever held: erased nodes are reused.
  EXPECT_LE(tree.NodeSlots(), 300u);
}

TEST(RedBlackTreeTest, ErasedNodeIndexIsReusedFirst) {
  Tree tree;
  ASSERT_TRUE(tree.Create(4, 100, 4, false, 0));
  std::vector<uint32_t> index(10);
  for (uint32_t k = 0; k < 10; ++k) ASSERT_TRUE(tree.Insert(k, 0, nullptr, nullptr, &index[k]));
  ASSERT_TRUE(tree.Erase(3, nullptr, nullptr));
  ASSERT_TRUE(tree.Erase(7, nullptr, nullptr));
  uint32_t first = Tree::kNil;
  uint32_t second = Tree::kNil;
  ASSERT_TRUE(tree.Insert(20, 0, nullptr, nullptr, &first));
  ASSERT_TRUE(tree.Insert(21, 0, nullptr, nullptr, &second));
  EXPECT_EQ(first, index[7]);  // the free list hands out the last erased node first
  EXPECT_EQ(second, index[3]);
  EXPECT_EQ(tree.NodeSlots(), 10u);
  // Every other key still sits at the node it was inserted into.
  for (uint32_t k : {0u, 1u, 2u, 4u, 5u, 6u, 8u, 9u}) {
    // An erase that copied a neighbour's key into the erased node would keep the order right but
    // move keys to other nodes. Comparing the indexes catches that, which matters to callers that
    // hold on to a node index.
    EXPECT_EQ(tree.Find(k, nullptr, nullptr), index[k]) << k;
  }
}

TEST(RedBlackTreeTest, InsertAtLocationIntoATakenPlaceChangesNothing) {
  Tree tree;
  ASSERT_TRUE(tree.Create(8, 100, 4, false, 0));
  for (uint32_t k : {20u, 10u, 30u}) ASSERT_TRUE(tree.Insert(k, 0, nullptr, nullptr, nullptr));
  uint32_t root = tree.Root();
  uint32_t leaf = tree.Find(10, nullptr, nullptr);
  ASSERT_TRUE(tree.Erase(30, nullptr, nullptr));
  // Erasing 30 leaves three slots, of which one is on the free list. That gives the cases below a
  // slot that is in range but is not part of the tree.
  uint32_t freed = tree.FreeHead();
  struct Case {
    const char* what;
    uint32_t parent;
    uint8_t direction;
  };
  const Case cases[] = {
      {"root of a non-empty tree", Tree::kNil, Tree::kLeft},
      {"left child taken", root, Tree::kLeft},
      {"parent out of range", 500, Tree::kLeft},
      {"parent is an erased node", freed, Tree::kLeft},
      {"no such direction", leaf, 3},
  };
  for (const Case& c : cases) {
    // Copies each slot, the erased one included, because a refused insert must not take a slot
    // from the free list or touch a link or colour on its way out.
    std::vector<Tree::Node> before(tree.Nodes().data(), tree.Nodes().data() + tree.NodeSlots());
    LogCapture log;
    EXPECT_FALSE(tree.InsertAtLocation(15, 0, c.parent, c.direction)) << c.what;
    EXPECT_TRUE(log.Saw(3)) << c.what;
    EXPECT_EQ(tree.Count(), 2u) << c.what;
    EXPECT_EQ(tree.Root(), root) << c.what;
    EXPECT_EQ(tree.FreeHead(), freed) << c.what;
    ASSERT_EQ(tree.NodeSlots(), before.size()) << c.what;
    for (size_t i = 0; i < before.size(); ++i) {
      const Tree::Node& now = tree.NodeAt(static_cast<uint32_t>(i));
      EXPECT_TRUE(now.key == before[i].key && now.left == before[i].left &&
                  now.right == before[i].right && now.parent == before[i].parent &&
                  now.color == before[i].color && now.free_next == before[i].free_next)
          << c.what << ": node " << i;
    }
  }
  // The free place next to them is accepted.
  EXPECT_TRUE(tree.InsertAtLocation(15, 0, leaf, Tree::kRight));
  EXPECT_EQ(TreeChecker(tree).Check({10, 15, 20}), "");
}

TEST(RedBlackTreeTest, DuplicateKeyIsRefusedNamingItsNode) {
  Tree tree;
  ASSERT_TRUE(tree.Create(4, 100, 4, false, 0));
  uint32_t node = Tree::kNil;
  ASSERT_TRUE(tree.Insert(5, 1, nullptr, nullptr, &node));
  ASSERT_TRUE(tree.Insert(6, 1, nullptr, nullptr, nullptr));
  // On refusal the output names the node already holding the key. The stored value stays 1; the 2
  // of the second call is dropped.
  uint32_t existing = Tree::kNil;
  EXPECT_FALSE(tree.Insert(5, 2, nullptr, nullptr, &existing));
  EXPECT_EQ(existing, node);
  EXPECT_EQ(tree.Count(), 2u);
  EXPECT_EQ(tree.NodeAt(node).value, 1u);
}

// Returns the keys in tree order whatever that order is. TreeChecker cannot serve here, as it
// demands ascending keys.
void CollectInOrder(const Tree& tree, uint32_t node, std::vector<uint32_t>* keys) {
  if (node == Tree::kNil) return;
  CollectInOrder(tree, tree.NodeAt(node).left, keys);
  keys->push_back(tree.NodeAt(node).key);
  CollectInOrder(tree, tree.NodeAt(node).right, keys);
}

TEST(RedBlackTreeTest, ComparatorDecidesTheOrder) {
  Tree tree;
  ASSERT_TRUE(tree.Create(4, 100, 4, false, 0));
  // A negative result sends the key to the left. Larger keys return -1, so they end up first. The
  // same comparator has to go with each call on this tree, since the tree's shape only makes sense
  // under it.
  auto descending = [](uint32_t key, const Tree::Node& node, void*) {
    return key > node.key ? -1 : (key < node.key ? 1 : 0);
  };
  for (uint32_t k : {2u, 9u, 4u, 7u}) ASSERT_TRUE(tree.Insert(k, 0, descending, nullptr, nullptr));
  std::vector<uint32_t> in_order;
  CollectInOrder(tree, tree.Root(), &in_order);
  EXPECT_EQ(in_order, (std::vector<uint32_t>{9, 7, 4, 2}));
  LogCapture log;
  EXPECT_FALSE(tree.Erase(3, descending, nullptr));
  EXPECT_TRUE(log.Saw(3));
  EXPECT_TRUE(tree.Erase(4, descending, nullptr));
  in_order.clear();
  CollectInOrder(tree, tree.Root(), &in_order);
  EXPECT_EQ(in_order, (std::vector<uint32_t>{9, 7, 2}));
}

TEST(RedBlackTreeTest, TreeUsedBeforeCreateCreatesItselfThreadSafe) {
  Tree tree;
  EXPECT_FALSE(tree.Created());
  ASSERT_TRUE(tree.Insert(1, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(tree.Created());
  EXPECT_TRUE(tree.ThreadSafe());
  EXPECT_TRUE(tree.Nodes().thread_safe());
  EXPECT_EQ(tree.Nodes().max_count(), 100000u);
  EXPECT_EQ(tree.NodeCapacity(), 16u);  // one step of 16 from capacity 0
}

TEST(RedBlackTreeTest, ClearKeepsTheNodeStorage) {
  Tree tree;
  ASSERT_TRUE(tree.Create(0, 100, 8, false, 0));
  for (uint32_t k = 0; k < 12; ++k) ASSERT_TRUE(tree.Insert(k, 0, nullptr, nullptr, nullptr));
  // Puts node 5 on the free list. Clear() has to drop that list too, or the insert after it would
  // get node 5 and not node 0.
  ASSERT_TRUE(tree.Erase(5, nullptr, nullptr));
  uint32_t capacity = tree.NodeCapacity();
  tree.Clear();
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_EQ(tree.Root(), Tree::kNil);
  EXPECT_EQ(tree.FreeHead(), Tree::kNil);
  EXPECT_EQ(tree.NodeCapacity(), capacity);
  uint32_t node = Tree::kNil;
  ASSERT_TRUE(tree.Insert(40, 0, nullptr, nullptr, &node));
  EXPECT_EQ(node, 0u);
}

TEST(ThreadSafeContainersTest, ConcurrentInsertsIntoAThreadSafeTreeAllLand) {
  Tree tree;
  ASSERT_TRUE(tree.Create(0, 100000, 16, true, 0));
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kPerThread = 1500;
  QuillTest::RunOnThreads(kThreads, [&tree](uint32_t t) {
    for (uint32_t i = 0; i < kPerThread; ++i) {
      // Thread t takes the keys that leave remainder t when divided by 4, so no two threads insert
      // the same key and together they cover 0 to 5999 without gaps. A lost insert shows up in the
      // final check.
      tree.Insert(i * kThreads + t, 0, nullptr, nullptr, nullptr);
    }
  });
  std::set<uint32_t> expected;
  for (uint32_t k = 0; k < kThreads * kPerThread; ++k) expected.insert(k);
  EXPECT_EQ(TreeChecker(tree).Check(expected), "");
}

TEST(ThreadSafeContainersTest, ConcurrentAddsToAThreadSafeArrayAllLand) {
  Array<uint32_t> array;
  ASSERT_TRUE(array.Create(0, 100000, 8, true, 1));
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kPerThread = 5000;
  QuillTest::RunOnThreads(kThreads, [&array](uint32_t t) {
    for (uint32_t i = 0; i < kPerThread; ++i) array.Add(i * kThreads + t);
  });
  ASSERT_EQ(array.count(), kThreads * kPerThread);
  std::vector<uint32_t> values(array.data(), array.data() + array.count());
  // The order of the elements depends on how the threads interleave, so they are sorted first.
  // Value k at place k for all 20000 then rules out both lost and doubled elements.
  std::sort(values.begin(), values.end());
  for (uint32_t k = 0; k < values.size(); ++k) ASSERT_EQ(values[k], k);
}

// -------------------------------------------------------------- HashMap

using Map = HashMap<uint64_t, uint32_t>;

// The insert follows a Find that missed the same key, which is the order the map expects. A key
// already present gives false and keeps its old value.
bool Put(Map& map, uint64_t key, uint32_t value) {
  return !map.Find(key) && map._Insert(key, value);
}

// What memory_usage and entry_arrays must say for the map's buckets as they are.
struct Accounting {
  uint32_t memory_usage;
  uint32_t entry_arrays;
  bool operator==(const Accounting&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Accounting& a) {
  return out << "{memory " << a.memory_usage << ", arrays " << a.entry_arrays << "}";
}
Accounting Reported(const Map& map) { return {map.memory_usage(), map.entry_arrays()}; }
// Works out the expected numbers from the buckets alone: 16 bytes per bucket, the bitmap, and 64
// bytes for an array of 4 entries or 128 for one of 8. With 53 buckets and one small array that is
// 848 + 7 + 64 = 919.
Accounting Recount(const Map& map) {
  Accounting a{map.bucket_count() * 16u + map.bitmap_size(), 0};
  for (uint32_t b = 0; b < map.bucket_count(); ++b) {
    if (map.BucketCapacity(b) == 0) continue;
    ++a.entry_arrays;
    a.memory_usage += 64u * (map.IsBigBucket(b) ? 2u : 1u);
    EXPECT_EQ(map.BucketCapacity(b), map.IsBigBucket(b) ? 8u : 4u) << "bucket " << b;
  }
  return a;
}

TEST(HashMapTest, CreateRoundsUpToATablePrime) {
  struct Case {
    uint32_t requested, buckets, prime_index;
  };
  // A request gets the smallest table prime that is not below it: 53 stays 53, while 54 moves on
  // to 107.
  const Case cases[] = {{0, 53, 0},
                        {1, 53, 0},
                        {53, 53, 0},
                        {54, 107, 1},
                        {1024, 1543, 5},
                        {18049697, 18049697, 31},
                        {18049698, 18049697, 31}};  // beyond the table: the largest prime
  for (const Case& c : cases) {
    Map map;
    ASSERT_TRUE(map.Create(c.requested, false));
    EXPECT_EQ(map.bucket_count(), c.buckets) << c.requested;
    EXPECT_EQ(map.prime_index(), c.prime_index) << c.requested;
    EXPECT_EQ(map.initial_prime_index(), c.prime_index) << c.requested;
  }
}

TEST(HashMapTest, InitializeLazyCountsBucketsAndBitmap) {
  Map map;
  ASSERT_TRUE(map.Create(1, true));
  EXPECT_FALSE(map.created());
  ASSERT_TRUE(map.InitializeLazy());
  // The bitmap takes one bit per bucket, rounded up to bytes: 53 bits need 7.
  EXPECT_EQ(map.bitmap_size(), 7u);
  EXPECT_EQ(map.memory_usage(), 53u * 16u + 7u);
  ASSERT_TRUE(map.InitializeLazy());  // once only
  EXPECT_EQ(map.memory_usage(), 53u * 16u + 7u);
}

TEST(HashMapTest, FifthKeyWidensTheBucketAndNinthRehashes) {
  Map map;
  ASSERT_TRUE(map.Create(1, false));
  ASSERT_TRUE(map.InitializeLazy());
  const uint32_t base = 53u * 16u + 7u;
  // The bucket is the key modulo the bucket count, so adding multiples of 53 stays in bucket 7.
  // The mask has one bit per used entry: 0x0F for four keys, 0x1F for five, 0xFF for eight. In the
  // table of 107 these nine keys fall into nine different buckets.
  auto key = [](uint64_t k) { return k * 53 + 7; };  // all in bucket 7 of 53
  for (uint64_t k = 0; k < 4; ++k) ASSERT_TRUE(Put(map, key(k), static_cast<uint32_t>(k)));
  EXPECT_EQ(map.BucketCapacity(7), 4u);
  EXPECT_FALSE(map.IsBigBucket(7));
  EXPECT_EQ(map.BucketMask(7), 0x0Fu);
  EXPECT_EQ(map.memory_usage(), base + 64u);
  EXPECT_EQ(map.entry_arrays(), 1u);

  ASSERT_TRUE(Put(map, key(4), 4));
  EXPECT_EQ(map.BucketCapacity(7), 8u);
  EXPECT_TRUE(map.IsBigBucket(7));
  EXPECT_EQ(map.BucketMask(7), 0x1Fu);
  EXPECT_EQ(map.memory_usage(), base + 128u);
  EXPECT_EQ(map.bucket_count(), 53u);

  for (uint64_t k = 5; k < 8; ++k) ASSERT_TRUE(Put(map, key(k), static_cast<uint32_t>(k)));
  EXPECT_EQ(map.BucketMask(7), 0xFFu);
  EXPECT_EQ(map.bucket_count(), 53u);

  ASSERT_TRUE(Put(map, key(8), 8));
  EXPECT_EQ(map.bucket_count(), 107u);
  EXPECT_EQ(map.prime_index(), 1u);
  EXPECT_EQ(map.size(), 9u);
  for (uint64_t k = 0; k < 9; ++k) {
    uint32_t value = 0;
    ASSERT_TRUE(map.Get(key(k), &value)) << k;
    EXPECT_EQ(value, k);
  }
  // The new table is accounted afresh: buckets, bitmap and its entry arrays.
  EXPECT_EQ(Reported(map), Recount(map));
}

TEST(HashMapTest, InsertAtTheLargestPrimeFailsWhenABucketIsFull) {
  Map map;
  // No larger prime exists to rehash into, so a full bucket is final here. At 16 bytes per bucket
  // the table accounts for about 289 MB, which makes this a costly test.
  ASSERT_TRUE(map.Create(18049697, false));
  ASSERT_TRUE(map.InitializeLazy());
  const uint64_t prime = 18049697;
  for (uint64_t k = 0; k < 8; ++k) ASSERT_TRUE(Put(map, k * prime, static_cast<uint32_t>(k)));
  LogCapture log;
  EXPECT_FALSE(Put(map, 8 * prime, 8));
  EXPECT_TRUE(log.Saw(3));
  EXPECT_EQ(map.bucket_count(), prime);
  EXPECT_EQ(map.size(), 8u);
  uint32_t value = 0;
  EXPECT_FALSE(map.Get(8 * prime, &value));
  ASSERT_TRUE(map.Get(7 * prime, &value));
  EXPECT_EQ(value, 7u);
}

TEST(HashMapTest, RehashMovesOnWhenTheNewTableOverflowsABucket) {
  Map map;
  ASSERT_TRUE(map.Create(1, false));
  ASSERT_TRUE(map.InitializeLazy());
  // 107 * j lands in bucket j of 53, but all of them in bucket 0 of 107.
  std::vector<uint64_t> keys;
  for (uint64_t j = 0; j < 9; ++j) keys.push_back(107 * j);
  // Nine keys for bucket 20 of 53: the ninth forces the rehash.
  for (uint64_t m = 1; m <= 9; ++m) keys.push_back(53 * m + 20);
  // The last key forces the rehash. At 107 buckets the nine multiples of 107 need nine places in
  // bucket 0, which holds at most 8, so that size is given up too. At 223 all 18 keys land in
  // different buckets.
  for (size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(Put(map, keys[i], static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(map.bucket_count(), 223u);
  EXPECT_EQ(map.prime_index(), 2u);
  EXPECT_EQ(map.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t value = 0;
    ASSERT_TRUE(map.Get(keys[i], &value)) << keys[i];
    EXPECT_EQ(value, i);
  }
}

TEST(HashMapTest, AllocationFailureAnywhereInAnInsertLeavesTheMapAsItWas) {
  std::vector<uint64_t> keys;
  for (uint64_t m = 0; m < 8; ++m) keys.push_back(53 * m + 20);  // fills bucket 20
  // These sit in buckets 1 to 10, so the rehash has several entry arrays to build and several
  // places to fail. None of them shares bucket 16 of 107, where the trigger goes.
  for (uint64_t k = 1; k <= 10; ++k) keys.push_back(k);
  const uint64_t trigger = 53 * 8 + 20;  // ninth key of bucket 20: rehash
  int completed_rehashes = 0;
  int k = 1;
  // Each round builds the same map anew and fails the next allocation in turn, until a round
  // finishes without its failure having fired. The limit of 200 stops the loop should that never
  // happen.
  for (;; ++k) {
    ASSERT_LT(k, 200) << "the insert never got through";
    Map map;
    ASSERT_TRUE(map.Create(1, false));
    ASSERT_TRUE(map.InitializeLazy());
    for (size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(Put(map, keys[i], static_cast<uint32_t>(i)));
    }
    const Accounting before = Reported(map);
    LogCapture log;
    bool inserted = false;
    bool fired = false;
    {
      // Lives only around the insert. The checks below build messages, which allocate, and must
      // not run into an armed countdown.
      FailingAllocation failure(k);
      inserted = Put(map, trigger, 99);
      fired = failure.fired();
    }
    if (!fired) {  // k is beyond the allocations of the insert
      EXPECT_TRUE(inserted);
      EXPECT_EQ(map.bucket_count(), 107u);
      break;
    }
    EXPECT_FALSE(inserted) << "allocation " << k;
    EXPECT_FALSE(log.levels().empty()) << "allocation " << k;
    EXPECT_EQ(map.size(), keys.size()) << "allocation " << k;
    EXPECT_EQ(Reported(map), Recount(map)) << "allocation " << k;
    // Still 53 buckets means the rehash was undone, and then the accounting has to equal the
    // earlier numbers exactly. With 107 buckets only the trigger's own entry array failed, so a
    // recount is the right measure.
    if (map.bucket_count() == 53u) {
      EXPECT_EQ(Reported(map), before) << "allocation " << k;
    } else {  // the rehash completed; the failure came after it
      EXPECT_EQ(map.bucket_count(), 107u) << "allocation " << k;
      ++completed_rehashes;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      uint32_t value = 0;
      ASSERT_TRUE(map.Get(keys[i], &value)) << "allocation " << k << " key " << keys[i];
      EXPECT_EQ(value, i);
    }
    EXPECT_FALSE(map.Find(trigger));
  }
  // k - 1 rounds failed, and those with a completed rehash are subtracted. A result above 4 means
  // at least four failures struck inside the rehash and were rolled back.
  EXPECT_GT(k - completed_rehashes, 4) << "the rehash should need several allocations";
}

TEST(HashMapTest, DeleteFreesThePositionForTheNextKey) {
  Map map;
  ASSERT_TRUE(map.Create(1, false));
  ASSERT_TRUE(map.InitializeLazy());
  // The keys 2, 55 and 108 take entries 0, 1 and 2 of bucket 2. Deleting the middle one turns the
  // mask from 0x07 into 0x05.
  for (uint64_t k = 0; k < 3; ++k) ASSERT_TRUE(Put(map, k * 53 + 2, 1));
  ASSERT_TRUE(map.Find(53 + 2));
  EXPECT_EQ(map.current_position(), 1u);
  // Deletes the entry that the last Find settled on, which is why it must follow a hit. After a
  // miss the position names a free entry, and the call is refused.
  ASSERT_TRUE(map._Delete());
  EXPECT_EQ(map.BucketMask(2), 0x05u);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_FALSE(map.Find(53 + 2));
  EXPECT_EQ(map.current_position(), 1u);  // the lowest free entry
  LogCapture log;
  EXPECT_FALSE(map._Delete());  // after a miss
  EXPECT_TRUE(log.Saw(3));
  ASSERT_TRUE(Put(map, 10 * 53 + 2, 7));
  EXPECT_EQ(map.BucketMask(2), 0x07u);
}

TEST(HashMapTest, ClearCanReturnToTheInitialBucketCount) {
  for (bool resize : {false, true}) {
    Map map;
    ASSERT_TRUE(map.Create(1, true));
    ASSERT_TRUE(map.InitializeLazy());
    // Nine keys for bucket 0 push the table to 107 buckets, so that keeping the size and returning
    // to 53 give different results.
    for (uint64_t k = 0; k < 9; ++k) ASSERT_TRUE(Put(map, k * 53, 0));
    ASSERT_EQ(map.bucket_count(), 107u);
    ASSERT_TRUE(map.Clear(resize));
    uint32_t buckets = resize ? 53u : 107u;
    EXPECT_EQ(map.bucket_count(), buckets);
    EXPECT_EQ(map.prime_index(), resize ? 0u : 1u);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.entry_arrays(), 0u);
    // Only the buckets and the bitmap remain: 855 bytes for 53 buckets, 1726 for 107.
    EXPECT_EQ(map.memory_usage(), buckets * 16u + (buckets + 7) / 8);
    for (uint32_t b = 0; b < map.bucket_count(); ++b) ASSERT_FALSE(map.IsBigBucket(b));
    EXPECT_FALSE(map.Find(0));
    EXPECT_TRUE(Put(map, 0, 3));
  }
}

TEST(HashMapTest, MapNeverCreatedRefusesGetAndInsert) {
  Map map;
  LogCapture log;
  uint32_t value = 0;
  EXPECT_FALSE(map.Get(1, &value));
  EXPECT_FALSE(map.Find(1));
  EXPECT_FALSE(map._Insert(1, 1));
  EXPECT_TRUE(log.Saw(3));
}

TEST(HashMapTest, ManyKeysSurviveRepeatedRehashes) {
  Map map;
  ASSERT_TRUE(map.Create(1, false));
  ASSERT_TRUE(map.InitializeLazy());
  std::mt19937_64 random(7);
  std::vector<uint64_t> keys;
  for (uint32_t i = 0; i < 20000; ++i) {
    uint64_t key = random();
    if (!map.Find(key)) {
      ASSERT_TRUE(map._Insert(key, static_cast<uint32_t>(keys.size())));
      keys.push_back(key);
    }
  }
  // Prime 5 is 1543, and 1543 buckets of 8 entries hold at most 12344 keys. The roughly 20000 keys
  // must therefore have pushed the map beyond it.
  EXPECT_GT(map.prime_index(), 5u);
  EXPECT_EQ(map.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint32_t value = 0;
    ASSERT_TRUE(map.Get(keys[i], &value)) << i;
    ASSERT_EQ(value, i);
  }
}

}  // namespace
}  // namespace Tarn::Collections
