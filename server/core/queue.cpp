/*
 * A fixed-capacity ring of equal-size records that fills downwards. Each put writes one slot below
 * `head`, wrapping from 0 to capacity-1, so the newest record sits at `head` and the oldest at
 * head+count-1 (mod capacity). A pull copies out the oldest record and only lowers `count`.
 * queue_item addresses a position counted from the oldest. queue_init must run before the other
 * calls and queue_free ends use; every other call returns at once while an error is pending and
 * reports its own failures through error_report.
 */
#include "server/core/queue.h"

#include <cstring>

#include "server/core/errorsys.h"
#include "server/core/utils.h"

namespace {
const char* const SOURCE = "_SOURCE\\queue_a";

// Slot of a position (0 = oldest). New records go one slot below the head, so the oldest record
// sits in the highest occupied slot of the ring.
int slot_of(const Queue* q, int position) {
    // Example with capacity 4: after three puts head is 1 and count is 3, so position 0 maps to
    // 1+3-1-0 = 3, the first slot written. After a wrap, head 3 and count 4 give 3+4-1 = 6, which
    // the loop below brings down to slot 2.
    int slot = q->head + q->count - 1 - position;
    while (slot >= q->capacity)
        slot -= q->capacity;
    while (slot < 0)
        slot += q->capacity;
    return slot;
}
} // namespace

void queue_init(Queue* queue, int size, int capacity) {
    if (error_pending())
        return;
    *queue = Queue{};
    queue->record_size = size;
    // Slots are packed: the stride equals the record size, so slot i starts at i*size bytes.
    queue->slot_size = size;
    queue->capacity = capacity;
    // A capacity of 0 or less allocates nothing; every later put then reports the queue full,
    // because count >= capacity holds at once.
    if (capacity > 0)
        queue->storage = static_cast<unsigned char*>(mem_alloc_zero(static_cast<std::size_t>(size) * capacity));
}

void queue_free(Queue* queue) {
    mem_free(&queue->storage);
    *queue = Queue{};
}

void queue_put_last(Queue* queue, const void* record) {
    if (error_pending())
        return;
    if (queue->count >= queue->capacity || !queue->storage) {
        error_report(SOURCE, 133, ErrorId::queue_insert_full);
        return;
    }
    // Moving head down from 0 wraps it to capacity-1, so the ring is walked backwards from its top
    // slot.
    if (queue->head == 0)
        queue->head = queue->capacity;
    --queue->head;
    std::memcpy(queue->storage + static_cast<std::size_t>(queue->head) * queue->slot_size, record,
                static_cast<std::size_t>(queue->record_size));
    // Only count grows and head moves; a record is never moved once written, and the oldest is
    // found from head+count.
    ++queue->count;
}

void queue_pull(Queue* queue, void* record) {
    if (error_pending())
        return;
    if (queue->count <= 0) {
        error_report(SOURCE, 274, ErrorId::queue_pull_empty);
        return;
    }
    std::memcpy(record, queue->storage + static_cast<std::size_t>(slot_of(queue, 0)) * queue->slot_size,
                static_cast<std::size_t>(queue->record_size));
    // Lowering count alone drops the oldest record, since it is the slot at head+count-1; head
    // stays on the newest.
    --queue->count;
}

void* queue_item(Queue* queue, int position) {
    // On an error the storage base is returned in place of a slot address.
    if (error_pending())
        return queue->storage;
    if (position < 0 || position >= queue->capacity || queue->count <= 0) {
        error_report(SOURCE, 313, ErrorId::queue_position, position);
        return queue->storage;
    }
    return queue->storage + static_cast<std::size_t>(slot_of(queue, position)) * queue->slot_size;
}
