/*
 * Red-black trees: one ordered multimap instantiated for three key types.
 *
 *   RbtInt32    signed 32-bit keys, ascending signed order
 *   RbtVoidPtr  pointer-sized unsigned keys, ascending unsigned order
 *   RBT         NUL-terminated string keys copied into the tree; bytes compare as signed 8-bit
 *               values, the NUL included
 *
 * Values are untyped pointers; equal keys are allowed and stay in insertion order. All memory comes
 * from the tree's MemPool and every link is an offset from the pool's base, so a tree can live in a
 * region placed at different addresses. Nodes are allocated by the tree (Insert) or supplied inside
 * the caller's records (InsertNoAlloc); removing other nodes never moves a node. No lock: a tree
 * belongs to one thread at a time. Nodes passed in must belong to the tree.
 */
#pragma once

#include "memPool.h"

VLK_EXTERN_C_BEGIN

typedef uintptr_t RbtLink; /* node address minus pool base; 0 for none */

typedef struct RbtTreeData {
   RbtLink root;
   RbtLink nil;
   uint32_t ownsNil;
   uint32_t count;
} RbtTreeData;

typedef struct RbtInt32Node {
   RbtLink parent, left, right;
   int32_t key;
   uint8_t color; /* 1 red, 0 black */
   uint8_t ownedByTree;
   void *value;
} RbtInt32Node;

typedef struct RbtVoidPtrNode {
   RbtLink parent, left, right;
   uintptr_t key;
   uint8_t color;
   uint8_t ownedByTree;
   void *value;
} RbtVoidPtrNode;

typedef struct RBTNode {
   RbtLink parent, left, right;
   RbtLink key; /* link to the tree's copy of the key; 0 in the sentinel */
   uint8_t color;
   uint8_t ownedByTree;
   void *value;
} RBTNode;

typedef void (*RbtFreeValFn)(void *value);
typedef void (*RbtMpFreeValFn)(MemPool *pool, void *value); /* pool: the tree header */

#define RBT_DECLARE_TREE(Tree, Node)                                                              \
   typedef struct Tree {                                                                          \
      MemPool pool;                                                                               \
      RbtFreeValFn freeValFn;                                                                     \
      RbtMpFreeValFn mpFreeValFn;                                                                 \
      uint8_t ownsHeader;                                                                         \
      RbtTreeData *data;                                                                          \
   } Tree;

RBT_DECLARE_TREE(RbtInt32, RbtInt32Node)
RBT_DECLARE_TREE(RbtVoidPtr, RbtVoidPtrNode)
RBT_DECLARE_TREE(RBT, RBTNode)

/*
 * The operations of one instantiation, shown here for RbtInt32:
 *
 * AllocTree()                 new empty tree on the process heap (header, data, sentinel owned)
 * AllocTreeEx(pool)           the same on the given pool (the descriptor is copied)
 * AllocTreeWithNil(pool, nil) the same with the caller's sentinel when nil is not null
 * CreateTreeData(tree, nil)   data (and sentinel when nil is null) for a caller-placed header whose
 *                             pool is filled in; clears the free functions and ownsHeader; false
 *                             with nothing left allocated on failure
 * FreeTree(tree)              removes every node, frees an owned sentinel, the data and an owned
 *                             header; null is ignored
 * GetSize(tree)               node count
 * SetFreeValFn(tree, fn)      sets the value destructor, clears the pool one, returns the previous
 * SetMpFreeValFn(tree, fn)    sets the pool value destructor, clears the plain one, returns previous
 * Insert(tree, key, value)    a tree-owned node inserted after equal keys; null (nothing changed)
 *                             when the pool has no room
 * InsertNoAlloc(tree, node, key, value)  fills and inserts the caller's node; RBT can still answer
 *                             null when its key copy cannot be allocated
 * Remove(tree, node)          value to the destructor, node unlinked and freed when tree-owned
 * RemoveRange(tree, first, end)  removes from first up to, not including, end (null: to the last)
 * Clear(tree)                 removes every node in ascending order
 * Swap(a, b)                  exchanges root, sentinel (when they differ) and count of two trees on
 *                             the same pool
 * Find(tree, key)             a node with the key (the first met from the root), or null
 * LowerBound(tree, key)       first node whose key is not below key, or null
 * UpperBound(tree, key)       first node whose key is above key, or null
 * First(tree)                 smallest node (first of equals), or null
 * Next(tree, node)            in-order successor or null
 * Prev(tree, node)            in-order predecessor or null; with a null node, the last node
 */
#define RBT_DECLARE_FAMILY(P, Tree, Node, Key)                                                    \
   VLK_EXPORT Tree *P##_AllocTree(void);                                                          \
   VLK_EXPORT Tree *P##_AllocTreeEx(const MemPool *pool);                                         \
   VLK_EXPORT Tree *P##_AllocTreeWithNil(const MemPool *pool, Node *nil);                         \
   VLK_EXPORT bool P##_CreateTreeData(Tree *tree, Node *nil);                                     \
   VLK_EXPORT void P##_FreeTree(Tree *tree);                                                      \
   VLK_EXPORT uint32_t P##_GetSize(const Tree *tree);                                             \
   VLK_EXPORT RbtFreeValFn P##_SetFreeValFn(Tree *tree, RbtFreeValFn fn);                         \
   VLK_EXPORT RbtMpFreeValFn P##_SetMpFreeValFn(Tree *tree, RbtMpFreeValFn fn);                   \
   VLK_EXPORT Node *P##_Insert(Tree *tree, Key key, void *value);                                 \
   VLK_EXPORT Node *P##_InsertNoAlloc(Tree *tree, Node *node, Key key, void *value);              \
   VLK_EXPORT void P##_Remove(Tree *tree, Node *node);                                            \
   VLK_EXPORT void P##_RemoveRange(Tree *tree, Node *first, Node *end);                           \
   VLK_EXPORT void P##_Clear(Tree *tree);                                                         \
   VLK_EXPORT void P##_Swap(Tree *a, Tree *b);                                                    \
   VLK_EXPORT Node *P##_Find(const Tree *tree, Key key);                                          \
   VLK_EXPORT Node *P##_LowerBound(const Tree *tree, Key key);                                    \
   VLK_EXPORT Node *P##_UpperBound(const Tree *tree, Key key);                                    \
   VLK_EXPORT Node *P##_First(const Tree *tree);                                                  \
   VLK_EXPORT Node *P##_Next(const Tree *tree, const Node *node);                                 \
   VLK_EXPORT Node *P##_Prev(const Tree *tree, const Node *node);

RBT_DECLARE_FAMILY(RbtInt32, RbtInt32, RbtInt32Node, int32_t)
RBT_DECLARE_FAMILY(RbtVoidPtr, RbtVoidPtr, RbtVoidPtrNode, uintptr_t)
RBT_DECLARE_FAMILY(RBT, RBT, RBTNode, const char *)

/* The key of an RBT node as a string. */
VLK_EXPORT const char *RBT_Key(const RBT *tree, const RBTNode *node);

VLK_EXTERN_C_END
