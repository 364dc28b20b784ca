// Red-black trees with a sentinel, links stored as offsets from the pool's base.
//
// One template serves the three instantiations; KeyOps supplies comparison and key storage. The
// algorithms are the classic ones with a sentinel; removal relinks the successor into the removed
// node's place so that no other node changes address or contents.

#include "rbtree.h"

#include <cstring>

namespace {

constexpr uint8_t kRed = 1;
constexpr uint8_t kBlack = 0;

// Result of comparing a search key with a node key: sign, and for strings the number of leading
// bytes known to be equal.
struct Cmp {
   // Negative when the search key sorts before the node's key, positive when after, 0 when equal.
   int sign;
   size_t common;
};

// Keys stored in the node and compared by value (signed or unsigned by KeyType).
template <typename TreeType, typename NodeType, typename KeyType>
struct ValueKeyOps {
   using Tree = TreeType;
   using Node = NodeType;
   using Key = KeyType;
   static Cmp compare(const Tree *, Key key, const Node *n, size_t)
   {
      // Comparing instead of subtracting avoids overflow for keys far apart. The prefix length is
      // always 0, as value keys have no use for it.
      return {key < n->key ? -1 : key > n->key ? 1 : 0, 0};
   }
   static bool storeKey(Tree *, Node *n, Key key)
   {
      n->key = key;
      return true;
   }
   static void releaseKey(Tree *, Node *) {}
   static void clearKey(Node *n) { n->key = 0; }
   static bool sameKey(const Tree *, const Node *a, const Node *b) { return a->key == b->key; }
};

using Int32Ops = ValueKeyOps<RbtInt32, RbtInt32Node, int32_t>;
using VoidPtrOps = ValueKeyOps<RbtVoidPtr, RbtVoidPtrNode, uintptr_t>;

struct StringOps {
   using Tree = RBT;
   using Node = RBTNode;
   using Key = const char *;
   // The node holds an offset from the pool's base, not a pointer, so the text is found through
   // the tree's own pool.
   static const char *keyOf(const Tree *t, const Node *n)
   {
      return reinterpret_cast<const char *>(t->pool.base + n->key);
   }
   // Signed-byte comparison starting at `from`, which the caller knows to be a common prefix.
   static Cmp compare(const Tree *t, Key key, const Node *n, size_t from)
   {
      const char *other = keyOf(t, n);
      for (size_t i = from;; i++) {
         // Bytes of 0x80 and above are negative here and sort before ASCII and even before the
         // terminator: "a\x80" comes before "a". Changing the signedness would break lookups in
         // trees already built.
         const auto a = static_cast<signed char>(key[i]);
         const auto b = static_cast<signed char>(other[i]);
         if (a != b) {
            return {a < b ? -1 : 1, i};
         }
         // Both strings ended together, so they are equal; the count includes the terminator.
         if (a == 0) {
            return {0, i + 1};
         }
      }
   }
   // The tree keeps its own copy of the string, so the caller may reuse or free key afterwards. On
   // allocation failure the node's key is not changed.
   static bool storeKey(Tree *t, Node *n, Key key)
   {
      const size_t len = strlen(key) + 1;
      void *copy = t->pool.alloc(&t->pool, len);
      if (copy == nullptr) {
         return false;
      }
      memcpy(copy, key, len);
      n->key = reinterpret_cast<uintptr_t>(copy) - t->pool.base;
      return true;
   }
   // Frees the copy made by storeKey. It needs the node's key offset, so it has to run before the
   // node itself is freed.
   static void releaseKey(Tree *t, Node *n)
   {
      t->pool.free(&t->pool, const_cast<char *>(keyOf(t, n)));
   }
   static void clearKey(Node *n) { n->key = 0; }
   static bool sameKey(const Tree *t, const Node *a, const Node *b)
   {
      return strcmp(keyOf(t, a), keyOf(t, b)) == 0;
   }
};

// The tree algorithms over one existing tree. Leaves and the root's parent all link to the
// sentinel, so inner code compares with nil() and only results handed to callers go through
// orNull. Nodes are ordered by key, no red node has a red child, and every path down to the
// sentinel passes the same number of black nodes.
template <typename Ops>
class TreeImpl {
public:
   using Tree = typename Ops::Tree;
   using Node = typename Ops::Node;
   using Key = typename Ops::Key;

   // The const_cast lets lookups on const trees share this class with the mutating methods. The
   // data pointer is read once here, so tree->data must already be set.
   explicit TreeImpl(const Tree *tree) : t_(const_cast<Tree *>(tree)), d_(tree->data) {}

   Node *at(RbtLink link) const { return reinterpret_cast<Node *>(t_->pool.base + link); }
   RbtLink linkOf(const Node *n) const { return reinterpret_cast<uintptr_t>(n) - t_->pool.base; }
   Node *nil() const { return at(d_->nil); }
   Node *root() const { return at(d_->root); }
   Node *parent(const Node *n) const { return at(n->parent); }
   Node *left(const Node *n) const { return at(n->left); }
   Node *right(const Node *n) const { return at(n->right); }
   Node *orNull(Node *n) const { return n == nil() ? nullptr : n; }

   // On an empty tree n is the sentinel, whose left link points to itself, so the sentinel is
   // returned and orNull turns it into null.
   Node *minimum(Node *n) const
   {
      while (left(n) != nil()) {
         n = left(n);
      }
      return n;
   }
   Node *maximum(Node *n) const
   {
      while (right(n) != nil()) {
         n = right(n);
      }
      return n;
   }

   // Without a right subtree the successor is the first ancestor reached from its left side.
   // Climbing from the largest node passes the root and ends at the sentinel.
   Node *successor(const Node *n) const
   {
      if (right(n) != nil()) {
         return minimum(right(n));
      }
      Node *p = parent(n);
      while (p != nil() && n == right(p)) {
         n = p;
         p = parent(p);
      }
      return p;
   }
   // Mirror image of successor; for the smallest node it returns the sentinel.
   Node *predecessor(const Node *n) const
   {
      if (left(n) != nil()) {
         return maximum(left(n));
      }
      Node *p = parent(n);
      while (p != nil() && n == left(p)) {
         n = p;
         p = parent(p);
      }
      return p;
   }

   // Children by side: kLeft or kRight. The fix-ups are written once for one side and mirrored.
   static constexpr int kLeft = 0;
   static constexpr int kRight = 1;
   RbtLink &childLink(Node *n, int side) const { return side == kLeft ? n->left : n->right; }
   Node *child(const Node *n, int side) const { return at(side == kLeft ? n->left : n->right); }

   // Rotates x down to the side `side`; its child on the other side takes its place.
   void rotate(Node *x, int side)
   {
      // The child on the other side must be a real node, since it becomes the parent of x. Order
      // is preserved because its inner subtree, whose keys lie between the two, moves over to x.
      const int other = 1 - side;
      Node *y = child(x, other);
      childLink(x, other) = childLink(y, side);
      // The sentinel is shared by all leaves, so its parent field is not overwritten here; during
      // a removal it may hold a parked parent.
      if (child(y, side) != nil()) {
         child(y, side)->parent = linkOf(x);
      }
      replaceChild(x, y);
      childLink(y, side) = linkOf(x);
      x->parent = linkOf(y);
   }
   // Puts v where u hangs from u's parent (or the root).
   void replaceChild(Node *u, Node *v)
   {
      // Written even when v is the sentinel: deleteFixup starts from that node and finds its way
      // up through this parent field. The children of u and v are left for the caller to relink.
      v->parent = u->parent;
      if (parent(u) == nil()) {
         d_->root = linkOf(v);
      } else if (u == left(parent(u))) {
         parent(u)->left = linkOf(v);
      } else {
         parent(u)->right = linkOf(v);
      }
   }

   // Descends to a free leaf position, hangs z there as a red node and repairs the colours. Equal
   // keys go right, so duplicates are kept and stay in insertion order: a second 5 comes after the
   // first.
   void link(Node *z, Key key)
   {
      const RbtLink nilLink = d_->nil;
      // Red keeps the black counts of all paths unchanged, so the only rule that can break is a
      // red node under a red parent.
      z->color = kRed;
      z->parent = z->left = z->right = nilLink;
      Node *y = nil();
      Node *x = root();
      size_t leftCommon = 0;
      size_t rightCommon = 0;
      bool goLeft = false;
      while (x != nil()) {
         y = x;
         // Keys in this subtree lie between the last node passed on the left and the last on the
         // right, so they share the shorter of the two known prefixes. Looking for "abcd" between
         // "abca" and "abcz", both counts are 3 and comparison starts at index 3. Until both
         // bounds exist the start is 0.
         const Cmp c = Ops::compare(t_, key, x, leftCommon < rightCommon ? leftCommon : rightCommon);
         goLeft = c.sign < 0;
         if (goLeft) {
            leftCommon = c.common;
            x = left(x);
         } else {
            rightCommon = c.common;
            x = right(x);
         }
      }
      z->parent = linkOf(y);
      if (y == nil()) {
         d_->root = linkOf(z);
      } else if (goLeft) {
         y->left = linkOf(z);
      } else {
         y->right = linkOf(z);
      }
      insertFixup(z);
      d_->count++;
   }

   // On entry z is red and the only possible violation is a red parent. Recolouring moves the
   // violation two levels up, while the rotations end the loop.
   void insertFixup(Node *z)
   {
      while (parent(z)->color == kRed) {
         Node *p = parent(z);
         // A red parent cannot be the root, which is black, so the grandparent is a real node.
         Node *g = parent(p);
         const int side = p == left(g) ? kLeft : kRight; // the parent's side under g
         const int other = 1 - side;
         Node *u = child(g, other);
         // With a red uncle, blackening both children and reddening g keeps the black counts, but
         // g may now clash with its own parent.
         if (u->color == kRed) {
            p->color = kBlack;
            u->color = kBlack;
            g->color = kRed;
            z = g;
            continue;
         }
         // An inner grandchild is first rotated to the outside, because the final rotation of g
         // straightens only an outer one. The roles of z and its parent swap, so p and g are read
         // again.
         if (z == child(p, other)) {
            z = p;
            rotate(z, side);
            p = parent(z);
            g = parent(p);
         }
         p->color = kBlack;
         g->color = kRed;
         rotate(g, other);
      }
      // Recolouring may have turned the root red; making it black adds one black node to every
      // path alike.
      root()->color = kBlack;
   }

   // Takes z out of the tree without freeing anything. With two children, its successor y is moved
   // into its place and takes over its colour, so the colour that really disappears is the one y
   // had before.
   void unlink(Node *z)
   {
      Node *y = z;
      uint8_t yColor = y->color;
      Node *x;
      if (left(z) == nil()) {
         x = right(z);
         replaceChild(z, x);
      } else if (right(z) == nil()) {
         x = left(z);
         replaceChild(z, x);
      } else {
         y = minimum(right(z));
         yColor = y->color;
         x = right(y);
         // When y is the direct right child, x already hangs below it. Its parent is still set,
         // because x may be the sentinel, whose parent field would otherwise not lead deleteFixup
         // to y.
         if (parent(y) == z) {
            x->parent = linkOf(y);
         } else {
            replaceChild(y, x);
            y->right = z->right;
            right(y)->parent = linkOf(y);
         }
         replaceChild(z, y);
         y->left = z->left;
         left(y)->parent = linkOf(y);
         y->color = z->color;
      }
      // Losing a red node changes no black count; losing a black one leaves the paths through x
      // one short.
      if (yColor == kBlack) {
         deleteFixup(x);
      }
      // The fix-up may have parked a parent in the sentinel; restore its self links.
      Node *n = nil();
      n->parent = n->left = n->right = d_->nil;
      n->color = kBlack;
      d_->count--;
   }

   // Here x stands for a subtree whose paths lack one black node. The loop either moves the
   // deficit up towards the root or settles it with rotations. The sibling w is always a real
   // node, since its side has at least one more black node.
   void deleteFixup(Node *x)
   {
      while (x != root() && x->color == kBlack) {
         Node *p = parent(x);
         const int side = x == left(p) ? kLeft : kRight;
         const int other = 1 - side;
         Node *w = child(p, other);
         // A red sibling is rotated above p, which gives x a black sibling and leads to one of the
         // cases below.
         if (w->color == kRed) {
            w->color = kBlack;
            p->color = kRed;
            rotate(p, side);
            w = child(p, other);
         }
         // Reddening w makes its side one short as well, so the whole subtree of p now carries the
         // deficit. If p is red, the loop ends and p is blackened below.
         if (child(w, side)->color == kBlack && child(w, other)->color == kBlack) {
            w->color = kRed;
            x = p;
            continue;
         }
         // Only the near child of w is red; rotating w brings a red node to the far side, which
         // the last step needs.
         if (child(w, other)->color == kBlack) {
            child(w, side)->color = kBlack;
            w->color = kRed;
            rotate(w, other);
            w = child(p, other);
         }
         // The rotation puts w in the place of p with the same colour and adds a black p above x,
         // which makes up the deficit. Setting x to the root ends the loop.
         w->color = p->color;
         p->color = kBlack;
         child(w, other)->color = kBlack;
         rotate(p, side);
         x = root();
      }
      x->color = kBlack;
   }

   // Runs the value callback while the node is still linked, then unlinks it, frees its key and
   // last the node itself. A callback also receives null values. Nodes supplied by the caller are
   // unlinked but not freed.
   void remove(Node *z)
   {
      if (t_->freeValFn != nullptr) {
         t_->freeValFn(z->value);
      } else if (t_->mpFreeValFn != nullptr) {
         t_->mpFreeValFn(&t_->pool, z->value);
      }
      unlink(z);
      Ops::releaseKey(t_, z);
      if (z->ownedByTree) {
         t_->pool.free(&t_->pool, z);
      }
   }

   // With duplicate keys this returns whichever match lies highest in the tree, not necessarily
   // the first in order; bound finds the ends of such a run.
   Node *find(Key key) const
   {
      size_t leftCommon = 0;
      size_t rightCommon = 0;
      for (Node *x = root(); x != nil();) {
         const Cmp c = Ops::compare(t_, key, x, leftCommon < rightCommon ? leftCommon : rightCommon);
         if (c.sign == 0) {
            return x;
         }
         if (c.sign < 0) {
            leftCommon = c.common;
            x = left(x);
         } else {
            rightCommon = c.common;
            x = right(x);
         }
      }
      return nullptr;
   }

   // Lower bound (upper == false) or upper bound (upper == true).
   Node *bound(Key key, bool upper) const
   {
      // The last node at which the search turned left, hence the smallest key seen that is greater
      // than the search key. It stays null when every key is smaller.
      Node *candidate = nullptr;
      size_t leftCommon = 0;
      size_t rightCommon = 0;
      for (Node *x = root(); x != nil();) {
         const Cmp c = Ops::compare(t_, key, x, leftCommon < rightCommon ? leftCommon : rightCommon);
         // Equal keys can lie on both sides of the match after rotations, so the run is walked in
         // order. For 10, 20, 20, 30, the lower bound of 20 is the first 20 and the upper bound is
         // 30; for 25 both are 30.
         if (c.sign == 0) {
            if (upper) {
               Node *n = successor(x);
               while (n != nil() && Ops::sameKey(t_, n, x)) {
                  n = successor(n);
               }
               return orNull(n);
            }
            Node *first = x;
            for (Node *p = predecessor(x); p != nil() && Ops::sameKey(t_, p, x); p = predecessor(p)) {
               first = p;
            }
            return first;
         }
         if (c.sign < 0) {
            candidate = x;
            leftCommon = c.common;
            x = left(x);
         } else {
            rightCommon = c.common;
            x = right(x);
         }
      }
      return candidate;
   }

private:
   Tree *t_;
   RbtTreeData *d_;
};

// Creates, frees and edits whole trees on top of TreeImpl, and translates between its sentinel and
// the null pointers callers see.
template <typename Ops>
struct Family {
   using Tree = typename Ops::Tree;
   using Node = typename Ops::Node;
   using Key = typename Ops::Key;
   using Impl = TreeImpl<Ops>;

   static void initSentinel(Node *nil, RbtLink self, bool owned)
   {
      // The self links let minimum and maximum stop at once on an empty tree.
      nil->parent = nil->left = nil->right = self;
      Ops::clearKey(nil);
      nil->color = kBlack;
      nil->ownedByTree = owned ? 1 : 0;
      nil->value = nullptr;
   }

   // Allocates the shared tree data and, unless the caller supplies one, the sentinel. t->pool
   // must be set beforehand. If the second allocation fails the first is undone, and t->data is
   // set only on success.
   static bool createData(Tree *t, Node *callerNil)
   {
      MemPool *pool = &t->pool;
      auto *data = static_cast<RbtTreeData *>(pool->alloc(pool, sizeof(RbtTreeData)));
      if (data == nullptr) {
         return false;
      }
      Node *nil = callerNil;
      if (nil == nullptr) {
         nil = static_cast<Node *>(pool->alloc(pool, sizeof(Node)));
         if (nil == nullptr) {
            pool->free(pool, data);
            return false;
         }
      }
      const RbtLink nilLink = reinterpret_cast<uintptr_t>(nil) - pool->base;
      initSentinel(nil, nilLink, callerNil == nullptr);
      data->nil = nilLink;
      data->root = nilLink;
      // Recorded so that freeTree releases a sentinel from the pool but leaves a caller's sentinel
      // alone.
      data->ownsNil = callerNil == nullptr ? 1 : 0;
      data->count = 0;
      t->data = data;
      return true;
   }

   static Tree *allocTree(const MemPool *pool, Node *nil)
   {
      MemPool copy = *pool;
      auto *t = static_cast<Tree *>(copy.alloc(&copy, sizeof(Tree)));
      if (t == nullptr) {
         return nullptr;
      }
      // Stored after the header allocation, so whatever alloc changed in the local copy is kept.
      // The caller's pool description is const and not modified.
      t->pool = copy;
      t->freeValFn = nullptr;
      t->mpFreeValFn = nullptr;
      t->ownsHeader = 1;
      t->data = nullptr;
      if (!createData(t, nil)) {
         copy.free(&copy, t);
         return nullptr;
      }
      return t;
   }

   static Tree *allocStd()
   {
      MemPool pool;
      MemPool_InitOnStdHeap(&pool);
      return allocTree(&pool, nullptr);
   }

   // For a header that the caller owns and whose pool is already filled in. Clearing ownsHeader
   // makes freeTree release the contents but not the header.
   static bool createTreeData(Tree *t, Node *nil)
   {
      t->freeValFn = nullptr;
      t->mpFreeValFn = nullptr;
      t->ownsHeader = 0;
      t->data = nullptr;
      return createData(t, nil);
   }

   static void clear(Tree *t)
   {
      Impl impl(t);
      Node *n = impl.orNull(impl.minimum(impl.root()));
      while (n != nullptr) {
         // The successor is fetched before the removal because n may be freed by it. It stays
         // valid, as removing a node does not move the others.
         Node *next = impl.orNull(impl.successor(n));
         impl.remove(n);
         n = next;
      }
   }

   static void freeTree(Tree *t)
   {
      if (t == nullptr) {
         return;
      }
      clear(t);
      // The pool description lives in the header, which is freed last, so a copy is used for the
      // remaining calls. The sentinel is likewise looked up before the data block holding its link
      // is freed.
      MemPool pool = t->pool;
      RbtTreeData *d = t->data;
      Impl impl(t);
      Node *nil = impl.nil();
      if (d->ownsNil && nil->ownedByTree) {
         pool.free(&pool, nil);
      }
      pool.free(&pool, d);
      if (t->ownsHeader) {
         pool.free(&pool, t);
      }
   }

   static Node *insertNode(Tree *t, Node *node, Key key, void *value, bool owned)
   {
      // The key is stored before linking, so a failed string copy leaves the tree as it was.
      if (!Ops::storeKey(t, node, key)) {
         return nullptr;
      }
      node->ownedByTree = owned ? 1 : 0;
      node->value = value;
      Impl(t).link(node, key);
      return node;
   }

   static Node *insert(Tree *t, Key key, void *value)
   {
      auto *node = static_cast<Node *>(t->pool.alloc(&t->pool, sizeof(Node)));
      if (node == nullptr) {
         return nullptr;
      }
      // On failure the node is not yet linked and can simply be returned to the pool.
      if (insertNode(t, node, key, value, true) == nullptr) {
         t->pool.free(&t->pool, node);
         return nullptr;
      }
      return node;
   }

   // Removes from first up to but not including end; a null end means through the last node.
   // Passing the lower and upper bounds of a key removes all its duplicates. If end does not
   // follow first in order, everything from first onwards goes.
   static void removeRange(Tree *t, Node *first, Node *end)
   {
      Impl impl(t);
      Node *n = first;
      while (n != nullptr && n != end) {
         Node *next = impl.orNull(impl.successor(n));
         impl.remove(n);
         n = next;
      }
   }

   // Exchanges contents in constant time but leaves pools and value callbacks where they are. Both
   // pools must therefore share a base and be able to free each other's nodes, keys and values.
   static void swap(Tree *a, Tree *b)
   {
      RbtTreeData *x = a->data;
      RbtTreeData *y = b->data;
      const RbtLink root = x->root;
      x->root = y->root;
      y->root = root;
      // The leaves link to their own tree's sentinel, so it has to travel with the nodes, together
      // with the flag saying who frees it.
      if (x->nil != y->nil) {
         const RbtLink nil = x->nil;
         x->nil = y->nil;
         y->nil = nil;
         const uint32_t owns = x->ownsNil;
         x->ownsNil = y->ownsNil;
         y->ownsNil = owns;
      }
      const uint32_t count = x->count;
      x->count = y->count;
      y->count = count;
   }

   static Node *first(const Tree *t)
   {
      Impl impl(t);
      return impl.orNull(impl.minimum(impl.root()));
   }
   static Node *next(const Tree *t, const Node *n)
   {
      Impl impl(t);
      return impl.orNull(impl.successor(n));
   }
   static Node *prev(const Tree *t, const Node *n)
   {
      Impl impl(t);
      // Null stands for the position past the end, so a backward walk can start with a null node
      // and ends when null comes back.
      if (n == nullptr) {
         return impl.orNull(impl.maximum(impl.root()));
      }
      return impl.orNull(impl.predecessor(n));
   }
};

} // namespace

// Generates the C interface for one key type. The two value callbacks exclude each other: setting
// either clears the other, and the setter returns only the previous callback of its own kind.
#define RBT_DEFINE_FAMILY(P, Ops)                                                                  \
   extern "C" {                                                                                    \
   Ops::Tree *P##_AllocTree(void) { return Family<Ops>::allocStd(); }                              \
   Ops::Tree *P##_AllocTreeEx(const MemPool *pool) { return Family<Ops>::allocTree(pool, nullptr); } \
   Ops::Tree *P##_AllocTreeWithNil(const MemPool *pool, Ops::Node *nil)                            \
   {                                                                                               \
      return Family<Ops>::allocTree(pool, nil);                                                    \
   }                                                                                               \
   bool P##_CreateTreeData(Ops::Tree *tree, Ops::Node *nil)                                        \
   {                                                                                               \
      return Family<Ops>::createTreeData(tree, nil);                                               \
   }                                                                                               \
   void P##_FreeTree(Ops::Tree *tree) { Family<Ops>::freeTree(tree); }                             \
   uint32_t P##_GetSize(const Ops::Tree *tree) { return tree->data->count; }                       \
   RbtFreeValFn P##_SetFreeValFn(Ops::Tree *tree, RbtFreeValFn fn)                                 \
   {                                                                                               \
      RbtFreeValFn old = tree->freeValFn;                                                          \
      tree->freeValFn = fn;                                                                        \
      tree->mpFreeValFn = nullptr;                                                                 \
      return old;                                                                                  \
   }                                                                                               \
   RbtMpFreeValFn P##_SetMpFreeValFn(Ops::Tree *tree, RbtMpFreeValFn fn)                           \
   {                                                                                               \
      RbtMpFreeValFn old = tree->mpFreeValFn;                                                      \
      tree->mpFreeValFn = fn;                                                                      \
      tree->freeValFn = nullptr;                                                                   \
      return old;                                                                                  \
   }                                                                                               \
   Ops::Node *P##_Insert(Ops::Tree *tree, Ops::Key key, void *value)                               \
   {                                                                                               \
      return Family<Ops>::insert(tree, key, value);                                                \
   }                                                                                               \
   Ops::Node *P##_InsertNoAlloc(Ops::Tree *tree, Ops::Node *node, Ops::Key key, void *value)       \
   {                                                                                               \
      return Family<Ops>::insertNode(tree, node, key, value, false);                               \
   }                                                                                               \
   void P##_Remove(Ops::Tree *tree, Ops::Node *node) { TreeImpl<Ops>(tree).remove(node); }         \
   void P##_RemoveRange(Ops::Tree *tree, Ops::Node *first, Ops::Node *end)                         \
   {                                                                                               \
      Family<Ops>::removeRange(tree, first, end);                                                  \
   }                                                                                               \
   void P##_Clear(Ops::Tree *tree) { Family<Ops>::clear(tree); }                                   \
   void P##_Swap(Ops::Tree *a, Ops::Tree *b) { Family<Ops>::swap(a, b); }                          \
   Ops::Node *P##_Find(const Ops::Tree *tree, Ops::Key key) { return TreeImpl<Ops>(tree).find(key); } \
   Ops::Node *P##_LowerBound(const Ops::Tree *tree, Ops::Key key)                                  \
   {                                                                                               \
      return TreeImpl<Ops>(tree).bound(key, false);                                                \
   }                                                                                               \
   Ops::Node *P##_UpperBound(const Ops::Tree *tree, Ops::Key key)                                  \
   {                                                                                               \
      return TreeImpl<Ops>(tree).bound(key, true);                                                 \
   }                                                                                               \
   Ops::Node *P##_First(const Ops::Tree *tree) { return Family<Ops>::first(tree); }                \
   Ops::Node *P##_Next(const Ops::Tree *tree, const Ops::Node *node)                               \
   {                                                                                               \
      return Family<Ops>::next(tree, node);                                                        \
   }                                                                                               \
   Ops::Node *P##_Prev(const Ops::Tree *tree, const Ops::Node *node)                               \
   {                                                                                               \
      return Family<Ops>::prev(tree, node);                                                        \
   }                                                                                               \
   }

// Integer keys order as signed values, pointer keys as unsigned addresses, and strings by signed
// bytes.
RBT_DEFINE_FAMILY(RbtInt32, Int32Ops)
RBT_DEFINE_FAMILY(RbtVoidPtr, VoidPtrOps)
RBT_DEFINE_FAMILY(RBT, StringOps)

extern "C" const char *RBT_Key(const RBT *tree, const RBTNode *node)
{
   // Points into the tree's own copy of the key, so it is valid only until the node is removed.
   return StringOps::keyOf(tree, node);
}
