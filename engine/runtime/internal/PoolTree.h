// Intrusive AVL tree used by the memory pool for its three indexes (segments by
// address, used blocks by address, free blocks by size then address).
//
// The nodes are the pool's own headers: a node type provides `higher`, `lower`,
// `parent` (all Node*) and `height` (a small signed integer). The tree never
// allocates, so it can live inside the memory it manages. Every operation keeps
// the heights of the two subtrees of each node within one of each other, so a
// descent is O(log n) even when many free blocks share one size.
#pragma once

#include <cstdint>

namespace Sorn_Engine_ns::pool_detail {

template <class Node>
class PoolTree {
public:
    Node* root = nullptr;

    // Links `node` into the tree. `less(a, b)` orders two nodes; equal keys are
    // not expected (every key includes an address).
    template <class Less>
    void Insert(Node* node, Less less) {
        Node* parent = nullptr;
        Node** link = &root;
        while (*link) {
            parent = *link;
            link = less(node, parent) ? &parent->lower : &parent->higher;
        }
        InsertAt(node, parent, link);
    }

    // Links `node` at `link`: the empty child link of `parent` (or the root
    // link when `parent` is null) where a search by the caller ended, for a
    // caller that has just searched and wants no second descent.
    void InsertAt(Node* node, Node* parent, Node** link) {
        node->lower = node->higher = nullptr;
        node->height = 1;
        node->parent = parent;
        *link = node;
        Retrace(parent);
    }

    void Erase(Node* x) {
        Node* start;
        if (!x->lower || !x->higher) {
            Node* child = x->lower ? x->lower : x->higher;
            start = x->parent;
            Replace(x->parent, x, child);
        } else {
            Node* s = x->higher;
            while (s->lower) s = s->lower;
            if (s->parent == x) {
                start = s;
            } else {
                start = s->parent;
                start->lower = s->higher;
                if (s->higher) s->higher->parent = start;
                s->higher = x->higher;
                s->higher->parent = s;
            }
            s->lower = x->lower;
            s->lower->parent = s;
            s->height = x->height;
            Replace(x->parent, x, s);
        }
        Retrace(start);
        x->lower = x->higher = x->parent = nullptr;
    }

    // Links `node` right after `before`, a node of the tree, for a caller that
    // knows no node sorts between them: no comparisons, no descent from the root.
    void InsertAfter(Node* node, Node* before) {
        if (!before->higher) return InsertAt(node, before, &before->higher);
        Node* next = First(before->higher);
        InsertAt(node, next, &next->lower);
    }
    // The same, right before `after`.
    void InsertBefore(Node* node, Node* after) {
        if (!after->lower) return InsertAt(node, after, &after->lower);
        Node* prev = Last(after->lower);
        InsertAt(node, prev, &prev->higher);
    }

    static Node* First(Node* n) {
        if (n) while (n->lower) n = n->lower;
        return n;
    }
    static Node* Last(Node* n) {
        if (n) while (n->higher) n = n->higher;
        return n;
    }
    static Node* Next(Node* n) {
        if (n->higher) return First(n->higher);
        while (n->parent && n->parent->higher == n) n = n->parent;
        return n->parent;
    }
    static Node* Prev(Node* n) {
        if (n->lower) return Last(n->lower);
        while (n->parent && n->parent->lower == n) n = n->parent;
        return n->parent;
    }
    static int Height(const Node* n) { return n ? n->height : 0; }

    // Puts `with` (not in the tree) where `old` is, taking its links and
    // height; `old` leaves the tree. Only valid when `with` sorts between the
    // neighbours of `old`, so the order is kept without any rebalancing.
    void Substitute(Node* old, Node* with) {
        with->lower = old->lower;
        with->higher = old->higher;
        with->height = old->height;
        if (with->lower) with->lower->parent = with;
        if (with->higher) with->higher->parent = with;
        Replace(old->parent, old, with);
        old->lower = old->higher = old->parent = nullptr;
    }

private:
    static void Fix(Node* n) {
        int l = Height(n->lower), h = Height(n->higher);
        n->height = static_cast<decltype(n->height)>(1 + (l > h ? l : h));
    }

    void Replace(Node* parent, Node* old, Node* with) {
        if (!parent) root = with;
        else if (parent->lower == old) parent->lower = with;
        else parent->higher = with;
        if (with) with->parent = parent;
    }

    // The higher child becomes the top of the subtree.
    Node* RotateLower(Node* x) {
        Node* y = x->higher;
        Node* parent = x->parent;
        x->higher = y->lower;
        if (y->lower) y->lower->parent = x;
        y->lower = x;
        x->parent = y;
        Replace(parent, x, y);
        Fix(x);
        Fix(y);
        return y;
    }

    // The lower child becomes the top of the subtree.
    Node* RotateHigher(Node* x) {
        Node* y = x->lower;
        Node* parent = x->parent;
        x->lower = y->higher;
        if (y->higher) y->higher->parent = x;
        y->higher = x;
        x->parent = y;
        Replace(parent, x, y);
        Fix(x);
        Fix(y);
        return y;
    }

    Node* Balance(Node* n) {
        int diff = Height(n->lower) - Height(n->higher);
        if (diff > 1) {
            if (Height(n->lower->lower) < Height(n->lower->higher)) RotateLower(n->lower);
            return RotateHigher(n);
        }
        if (diff < -1) {
            if (Height(n->higher->higher) < Height(n->higher->lower)) RotateHigher(n->higher);
            return RotateLower(n);
        }
        Fix(n);
        return n;
    }

    // Walks up from `n` restoring heights and balance; stops as soon as a
    // subtree keeps its height, since nothing above it can have changed.
    void Retrace(Node* n) {
        while (n) {
            int before = n->height;
            Node* top = Balance(n);
            if (top == n && top->height == before) return;
            n = top->parent;
        }
    }
};

}  // namespace Sorn_Engine_ns::pool_detail
