// RedBlackTree: a red-black tree whose nodes live in one Array and are
// addressed by 32-bit index (kNone: no node). Erased nodes go on a free list
// and are reused by later inserts; nodes never move, so a node index stays
// valid while its node is in the tree.
//
// Invariant: the root is black; no red node has a red child; every path from
// a node down to a missing child passes the same number of black nodes; keys
// are in comparator order in-order; a node's children name it as parent.
//
// Thread-safety: a tree created thread-safe takes its mutex around Insert,
// InsertAtLocation, Erase, EraseIterator and Clear, before the node array's.
// Reads (Root, NodeAt) take nothing.
#ifndef QUILL_CONTAINERS_RED_BLACK_TREE_H_
#define QUILL_CONTAINERS_RED_BLACK_TREE_H_

#include <cstdint>
#include <utility>

#include "containers/array.h"
#include "quill/log.h"
#include "tarn/threading.h"

namespace Tarn::Collections {

template <typename Key = uint32_t, typename Value = uint8_t>
class RedBlackTree {
 public:
  static constexpr uint32_t kNil = 0xFFFFFFFFu;
  static constexpr uint8_t kRed = 0;
  static constexpr uint8_t kBlack = 1;
  static constexpr uint8_t kDoublyBlack = 2;  // only while an erase fix-up runs
  static constexpr uint8_t kLeft = 1;
  static constexpr uint8_t kRight = 2;

  struct Node {
    Key key = 0;
    Value value = 0;
    uint32_t left = kNil;
    uint32_t right = kNil;
    uint32_t parent = kNil;
    uint32_t free_next = kNil;
    uint8_t color = kRed;
  };

  // Orders `key` against `node`: -1 before, 1 after, 0 equal.
  using Comparator = int (*)(Key key, const Node& node, void* user);

  RedBlackTree() = default;
  RedBlackTree(const RedBlackTree&) = delete;
  RedBlackTree& operator=(const RedBlackTree&) = delete;
  ~RedBlackTree() { Release(); }

  bool Create(uint32_t initial, uint32_t max_count, uint32_t step, bool thread_safe,
              uint32_t grow_type) {
    root_ = kNil;
    created_ = nodes_.Create(initial, max_count, step, thread_safe, grow_type) ? 1 : 0;
    count_ = 0;
    free_head_ = kNil;
    DestroyMutex();
    if (created_ != 0 && thread_safe) {
      mutex_ = OS::Threading::MutexCreate();
      if (mutex_ == nullptr) {
        QUILL_LOG(ZOR::Quill::kLogRefused, "tree mutex create failed");
        created_ = 0;
      }
    }
    return created_ != 0;
  }

  // Inserts a node for `key` where the comparator walk ends. A key equal to a
  // node's is refused (level 3) with that node in `*out_index`.
  bool Insert(Key key, Value value, Comparator comparator, void* user, uint32_t* out_index) {
    if (!EnsureCreated()) return false;
    OS::Threading::MutexLockGuard lock(mutex_);
    uint32_t parent = kNil;
    uint8_t direction = kLeft;
    for (uint32_t node = root_; node != kNil;) {
      int order = Compare(comparator, key, node, user);
      if (order == 0) {
        QUILL_LOG(ZOR::Quill::kLogData, "tree key already present", 0, {node});
        if (out_index != nullptr) *out_index = node;
        return false;
      }
      parent = node;
      direction = order < 0 ? kLeft : kRight;
      node = order < 0 ? nodes_.At(node).left : nodes_.At(node).right;
    }
    return InsertAtLocationUnlocked(key, value, parent, direction, out_index);
  }

  // Inserts a node as the `direction` child (kLeft or kRight) of `parent`, or
  // as the root of an empty tree when `parent` is kNil. Fails, changing
  // nothing, when that place is taken or `parent` is not in the tree.
  bool InsertAtLocation(Key key, Value value, uint32_t parent, uint8_t direction,
                        uint32_t* out_index = nullptr) {
    if (!EnsureCreated()) return false;
    OS::Threading::MutexLockGuard lock(mutex_);
    return InsertAtLocationUnlocked(key, value, parent, direction, out_index);
  }

  bool Erase(Key key, Comparator comparator, void* user) {
    if (!EnsureCreated()) return false;
    OS::Threading::MutexLockGuard lock(mutex_);
    uint32_t node = FindUnlocked(key, comparator, user);
    if (node == kNil) {
      QUILL_LOG(ZOR::Quill::kLogData, "tree key not found");
      return false;
    }
    RemoveNode(node);
    return true;
  }

  bool EraseIterator(uint32_t node) {
    if (!EnsureCreated()) return false;
    OS::Threading::MutexLockGuard lock(mutex_);
    if (!IsInTree(node)) {
      QUILL_LOG(ZOR::Quill::kLogData, "tree node out of range", 0, {node, nodes_.count()});
      return false;
    }
    RemoveNode(node);
    return true;
  }

  // The node holding `key`, or kNil.
  uint32_t Find(Key key, Comparator comparator, void* user) const {
    return FindUnlocked(key, comparator, user);
  }

  // Empties the tree, keeping the node storage for reuse.
  void Clear() {
    OS::Threading::MutexLockGuard lock(mutex_);
    nodes_.Clear();
    root_ = kNil;
    count_ = 0;
    free_head_ = kNil;
  }

  // Frees the node storage and both mutexes; the tree is as constructed.
  void Release() {
    nodes_.Release();
    DestroyMutex();
    root_ = kNil;
    count_ = 0;
    free_head_ = kNil;
    created_ = 0;
  }

  uint32_t Root() const { return root_; }
  uint32_t Count() const { return count_; }
  uint32_t FreeHead() const { return free_head_; }
  bool Created() const { return created_ != 0; }
  bool ThreadSafe() const { return mutex_ != nullptr; }
  // Node slots ever used (live and free); valid indexes are below it.
  uint32_t NodeSlots() const { return nodes_.count(); }
  uint32_t NodeCapacity() const { return nodes_.capacity(); }
  const Array<Node>& Nodes() const { return nodes_; }
  // REQUIRES: index < NodeSlots().
  const Node& NodeAt(uint32_t index) const { return nodes_.At(index); }

  // True when `index` names a node currently in the tree.
  bool IsInTree(uint32_t index) const {
    if (index >= nodes_.count()) return false;
    return index == root_ || nodes_.At(index).parent != kNil;
  }

 private:
  // Before Create, the first use creates the tree thread-safe with an empty
  // node array of at most 100000 nodes growing by 16 (growth type 0).
  bool EnsureCreated() {
    if (created_ != 0) return true;
    if (Create(0, 100000, 16, true, 0)) return true;
    QUILL_LOG(ZOR::Quill::kLogRefused, "tree create failed");
    return false;
  }

  void DestroyMutex() {
    if (mutex_ != nullptr) OS::Threading::MutexDestroy(mutex_);
    mutex_ = nullptr;
  }

  Node& N(uint32_t index) { return nodes_.At(index); }
  uint8_t ColorOf(uint32_t index) const { return index == kNil ? kBlack : nodes_.At(index).color; }

  int Compare(Comparator comparator, Key key, uint32_t node, void* user) const {
    const Node& n = nodes_.At(node);
    if (comparator != nullptr) return comparator(key, n, user);
    return key < n.key ? -1 : (n.key < key ? 1 : 0);
  }

  uint32_t FindUnlocked(Key key, Comparator comparator, void* user) const {
    uint32_t node = root_;
    while (node != kNil) {
      int order = Compare(comparator, key, node, user);
      if (order == 0) return node;
      node = order < 0 ? nodes_.At(node).left : nodes_.At(node).right;
    }
    return kNil;
  }

  bool InsertAtLocationUnlocked(Key key, Value value, uint32_t parent, uint8_t direction,
                                uint32_t* out_index) {
    if (!PlaceIsFree(parent, direction)) {
      QUILL_LOG(ZOR::Quill::kLogData, "tree insert place refused", 0, {parent, direction});
      return false;
    }
    uint32_t index = kNil;
    if (!TakeNode(&index)) return false;
    Node& node = N(index);
    node = Node{};
    node.key = key;
    node.value = value;
    node.parent = parent;
    if (parent == kNil) {
      root_ = index;
    } else if (direction == kLeft) {
      N(parent).left = index;
    } else {
      N(parent).right = index;
    }
    ++count_;
    InsertFixUp(index);
    if (out_index != nullptr) *out_index = index;
    return true;
  }

  bool PlaceIsFree(uint32_t parent, uint8_t direction) const {
    if (parent == kNil) return root_ == kNil;
    if (!IsInTree(parent)) return false;
    if (direction == kLeft) return nodes_.At(parent).left == kNil;
    if (direction == kRight) return nodes_.At(parent).right == kNil;
    return false;
  }

  // A node index for a new node: the head of the free list, else a fresh
  // element of the node array.
  bool TakeNode(uint32_t* index) {
    if (free_head_ != kNil) {
      *index = free_head_;
      free_head_ = N(free_head_).free_next;
      return true;
    }
    uint32_t fresh = nodes_.count();
    if (!nodes_.Add(Node{})) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "tree node allocation failed", 0, {fresh});
      return false;
    }
    *index = fresh;
    return true;
  }

  void RotateLeft(uint32_t x) {
    uint32_t y = N(x).right;
    N(x).right = N(y).left;
    if (N(y).left != kNil) N(N(y).left).parent = x;
    ReplaceChild(N(x).parent, x, y);
    N(y).left = x;
    N(x).parent = y;
  }

  void RotateRight(uint32_t x) {
    uint32_t y = N(x).left;
    N(x).left = N(y).right;
    if (N(y).right != kNil) N(N(y).right).parent = x;
    ReplaceChild(N(x).parent, x, y);
    N(y).right = x;
    N(x).parent = y;
  }

  // Makes `replacement` (may be kNil) take `old`'s place under `parent`.
  void ReplaceChild(uint32_t parent, uint32_t old, uint32_t replacement) {
    if (replacement != kNil) N(replacement).parent = parent;
    if (parent == kNil) {
      root_ = replacement;
    } else if (N(parent).left == old) {
      N(parent).left = replacement;
    } else {
      N(parent).right = replacement;
    }
  }

  void InsertFixUp(uint32_t z) {
    while (z != root_ && ColorOf(N(z).parent) == kRed) {
      uint32_t p = N(z).parent;
      uint32_t g = N(p).parent;  // exists: a red node is never the root
      bool parent_is_left = N(g).left == p;
      uint32_t uncle = parent_is_left ? N(g).right : N(g).left;
      if (ColorOf(uncle) == kRed) {
        N(p).color = kBlack;
        N(uncle).color = kBlack;
        N(g).color = kRed;
        z = g;
        continue;
      }
      if (parent_is_left && z == N(p).right) {
        RotateLeft(p);
        std::swap(z, p);
      } else if (!parent_is_left && z == N(p).left) {
        RotateRight(p);
        std::swap(z, p);
      }
      N(p).color = kBlack;
      N(g).color = kRed;
      if (parent_is_left) {
        RotateRight(g);
      } else {
        RotateLeft(g);
      }
    }
    N(root_).color = kBlack;
  }

  // Exchanges the tree positions (links and colours) of `a` and its in-order
  // successor `b`, the leftmost node of a's right subtree. Keys and values
  // stay with their node indexes.
  void SwapWithSuccessor(uint32_t a, uint32_t b) {
    Node& na = N(a);
    Node& nb = N(b);
    uint32_t a_parent = na.parent, a_left = na.left, a_right = na.right;
    uint32_t b_parent = nb.parent, b_right = nb.right;
    std::swap(na.color, nb.color);
    // b takes a's place.
    ReplaceChild(a_parent, a, b);
    nb.left = a_left;
    N(a_left).parent = b;
    if (b_parent == a) {  // b was a's right child
      nb.right = a;
      na.parent = b;
    } else {
      nb.right = a_right;
      N(a_right).parent = b;
      N(b_parent).left = a;
      na.parent = b_parent;
    }
    // a takes b's place: no left child, b's right subtree.
    na.left = kNil;
    na.right = b_right;
    if (b_right != kNil) N(b_right).parent = a;
  }

  void RemoveNode(uint32_t z) {
    if (N(z).left != kNil && N(z).right != kNil) {
      uint32_t successor = N(z).right;
      while (N(successor).left != kNil) successor = N(successor).left;
      SwapWithSuccessor(z, successor);
    }
    // z now has at most one child.
    uint32_t child = N(z).left != kNil ? N(z).left : N(z).right;
    if (child != kNil) {
      // z is black and its only child red: the child takes z's black.
      ReplaceChild(N(z).parent, z, child);
      N(child).color = kBlack;
    } else {
      if (N(z).color == kBlack && z != root_) {
        N(z).color = kDoublyBlack;
        EraseFixUp(z);
      }
      ReplaceChild(N(z).parent, z, kNil);
    }
    FreeNode(z);
    --count_;
  }

  // Resolves the doubly black node `x` (colour kDoublyBlack, still linked).
  void EraseFixUp(uint32_t x) {
    while (x != root_ && N(x).color == kDoublyBlack) {
      uint32_t p = N(x).parent;
      bool x_is_left = N(p).left == x;
      uint32_t s = x_is_left ? N(p).right : N(p).left;  // exists: x carries black height
      if (N(s).color == kRed) {
        N(s).color = kBlack;
        N(p).color = kRed;
        if (x_is_left)
          RotateLeft(p);
        else
          RotateRight(p);
        continue;
      }
      uint32_t near = x_is_left ? N(s).left : N(s).right;
      uint32_t far = x_is_left ? N(s).right : N(s).left;
      if (ColorOf(near) == kBlack && ColorOf(far) == kBlack) {
        N(s).color = kRed;
        N(x).color = kBlack;
        if (N(p).color == kRed) {
          N(p).color = kBlack;
          return;
        }
        N(p).color = kDoublyBlack;
        x = p;
        continue;
      }
      if (ColorOf(far) == kBlack) {
        N(near).color = kBlack;
        N(s).color = kRed;
        if (x_is_left)
          RotateRight(s);
        else
          RotateLeft(s);
        s = near;
        far = x_is_left ? N(s).right : N(s).left;
      }
      N(s).color = N(p).color;
      N(p).color = kBlack;
      N(far).color = kBlack;
      if (x_is_left)
        RotateLeft(p);
      else
        RotateRight(p);
      N(x).color = kBlack;
      return;
    }
    N(x).color = kBlack;
  }

  void FreeNode(uint32_t index) {
    Node& node = N(index);
    node.left = kNil;
    node.right = kNil;
    node.parent = kNil;
    node.color = kRed;
    node.free_next = free_head_;
    free_head_ = index;
  }

  uint32_t root_ = kNil;
  Array<Node> nodes_;
  uint32_t count_ = 0;
  uint32_t free_head_ = kNil;
  uint8_t created_ = 0;
  OS::Threading::MutexHandle mutex_ = nullptr;
};

}  // namespace Tarn::Collections

#endif  // QUILL_CONTAINERS_RED_BLACK_TREE_H_
