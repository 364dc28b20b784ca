// The bounded queue of the IPC client: a doubly linked list behind a dummy head, a mutex, and
// two counting semaphores for queued items and free slots. Waits run on the monotonic clock.
// The tail moves under the mutex only; the head is set at creation and cleared by destruction,
// which no user of the queue may overlap, so it alone is looked at before the mutex.

#include "ipcClient.h"

#include "agentLog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

struct BlockingQueue {
   pthread_mutex_t lock;
   uint32_t capacity;
   uint32_t count;
   sem_t items;
   sem_t freeSlots;
   BlockingQueueEntry *head; // dummy
   BlockingQueueEntry *tail;
};

int semWaitTimeout(sem_t *sem, int timeoutMs)
{
   if (timeoutMs <= 0) {
      while (sem_wait(sem) != 0) {
         if (errno != EINTR) {
            return -1;
         }
      }
      return 0;
   }
   struct timespec deadline;
   clock_gettime(CLOCK_MONOTONIC, &deadline);
   // Whole seconds and the rest apart, so no timeout can overflow the nanoseconds.
   deadline.tv_sec += timeoutMs / 1000;
   deadline.tv_nsec += long(timeoutMs % 1000) * 1000000L;
   if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
   }
   while (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) != 0) {
      if (errno != EINTR) {
         return -1;
      }
   }
   return 0;
}

BlockingQueue *blockingQueueCreate(unsigned int capacity)
{
   LogInfo("Create blocking queue, capacity=%d\n", capacity);
   if (capacity == 0 || capacity > unsigned(SEM_VALUE_MAX)) {
      LogError("Invalid queue capacity %d\n", capacity);
      return nullptr;
   }
   auto *queue = static_cast<BlockingQueue *>(calloc(1, sizeof(BlockingQueue)));
   auto *head = static_cast<BlockingQueueEntry *>(calloc(1, sizeof(BlockingQueueEntry)));
   if (queue == nullptr || head == nullptr) {
      free(queue);
      free(head);
      return nullptr;
   }
   queue->capacity = capacity;
   queue->head = queue->tail = head;
   pthread_mutex_init(&queue->lock, nullptr);
   sem_init(&queue->items, 0, 0);
   sem_init(&queue->freeSlots, 0, capacity);
   return queue;
}

void blockingQueueDestroy(BlockingQueue *queue)
{
   LogInfo("Destroy blocking queue\n");
   if (queue == nullptr || queue->head == nullptr) {
      return;
   }
   pthread_mutex_lock(&queue->lock);
   BlockingQueueEntry *entry = queue->head->next;
   while (entry != nullptr) {
      BlockingQueueEntry *next = entry->next;
      free(entry->buffer);
      free(entry->context);
      free(entry);
      entry = next;
   }
   free(queue->head);
   queue->head = queue->tail = nullptr;
   queue->count = 0;
   pthread_mutex_unlock(&queue->lock);
   sem_destroy(&queue->items);
   sem_destroy(&queue->freeSlots);
   pthread_mutex_destroy(&queue->lock);
}

bool blockingQueueAdd(BlockingQueue *queue, void *buffer, unsigned int length, void *context,
                      int timeoutMs)
{
   if (queue == nullptr || queue->head == nullptr) {
      return false;
   }
   auto *entry = static_cast<BlockingQueueEntry *>(calloc(1, sizeof(BlockingQueueEntry)));
   if (entry == nullptr) {
      return false;
   }
   if (semWaitTimeout(&queue->freeSlots, timeoutMs) != 0) {
      free(entry);
      return false;
   }
   entry->length = length;
   entry->buffer = buffer;
   entry->context = context;
   pthread_mutex_lock(&queue->lock);
   entry->prev = queue->tail;
   queue->tail->next = entry;
   queue->tail = entry;
   queue->count++;
   pthread_mutex_unlock(&queue->lock);
   sem_post(&queue->items);
   return true;
}

BlockingQueueEntry *blockingQueueGet(BlockingQueue *queue, int timeoutMs)
{
   if (queue == nullptr || queue->head == nullptr) {
      return nullptr;
   }
   if (semWaitTimeout(&queue->items, timeoutMs) != 0) {
      return nullptr;
   }
   pthread_mutex_lock(&queue->lock);
   BlockingQueueEntry *entry = queue->head->next;
   if (entry != nullptr) {
      queue->head->next = entry->next;
      if (entry->next != nullptr) {
         entry->next->prev = queue->head;
      }
      if (queue->tail == entry) {
         queue->tail = queue->head;
      }
      queue->count--;
      entry->next = entry->prev = nullptr;
   }
   pthread_mutex_unlock(&queue->lock);
   sem_post(&queue->freeSlots);
   return entry;
}

bool blockingQueueIsEmpty(BlockingQueue *queue)
{
   return blockingQueueSize(queue) == 0;
}

unsigned int blockingQueueCapacity(BlockingQueue *queue)
{
   return queue != nullptr ? queue->capacity : 0;
}

unsigned int blockingQueueSize(BlockingQueue *queue)
{
   if (queue == nullptr) {
      return 0;
   }
   pthread_mutex_lock(&queue->lock);
   const unsigned int count = queue->count;
   pthread_mutex_unlock(&queue->lock);
   return count;
}
