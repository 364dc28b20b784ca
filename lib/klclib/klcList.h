/*
 * Intrusive doubly linked lists of the channel layer. A list is a head link; each element embeds
 * a link that points back to its owner. No lock: the owner of the list guards it.
 */
#pragma once

struct KlcLink {
   KlcLink *prev = this;
   KlcLink *next = this;
   void *owner = nullptr;
};

inline void KlcListInit(KlcLink *link, void *owner = nullptr)
{
   link->prev = link;
   link->next = link;
   link->owner = owner;
}
inline bool KlcListEmpty(const KlcLink *head)
{
   return head->next == head;
}
inline bool KlcListLinked(const KlcLink *link)
{
   return link->next != link;
}
inline void KlcListInsertAfter(KlcLink *pos, KlcLink *link)
{
   link->prev = pos;
   link->next = pos->next;
   pos->next->prev = link;
   pos->next = link;
}
inline void KlcListInsertHead(KlcLink *head, KlcLink *link)
{
   KlcListInsertAfter(head, link);
}
inline void KlcListInsertTail(KlcLink *head, KlcLink *link)
{
   KlcListInsertAfter(head->prev, link);
}
inline void KlcListRemove(KlcLink *link)
{
   link->prev->next = link->next;
   link->next->prev = link->prev;
   link->prev = link;
   link->next = link;
}
template <class T> T *KlcListOwner(const KlcLink *link)
{
   return static_cast<T *>(link->owner);
}
// Visits every element from the head; fn may unlink the element it is given.
template <class T, class Fn> void KlcListForEach(KlcLink *head, Fn fn)
{
   for (KlcLink *l = head->next, *next = l->next; l != head; l = next, next = l->next) {
      fn(KlcListOwner<T>(l));
   }
}
