// SPDX-License-Identifier: MIT
// Line buffers: where a line is formatted before its one write(2). kSlots static slots of
// kSlotSize bytes, any of which a line takes without waiting, and pages mapped for a line longer
// than a slot. A slot is its call's from before the formatting until the line is written. A slot
// keeps the pages its longest line got (up to kKeptPages), so that its next line, most often its
// thread's next, is formatted there in one pass.
//
// A slot's owner word is a generation counter whose low two bits are the slot's state: 0 free,
// 1 pending (taken, its stamp not yet published), 2 settled (taken and stamped). A take adds 1,
// the settling 1, the give-back 2, so each loan has a generation of its own: no pointer shares
// the word, so no bit is borrowed from one, and a compare-and-swap that expects a generation
// fails on a slot given back and taken again meanwhile (for 2^62 loans of one slot, 2^30 on a
// 32-bit machine).
//
// Each loan is stamped: the taking call keeps a stamp (its settled generation) in its own frame,
// and the slot points at it and names the call's thread. So the call owns the slot exactly while
// that frame lives: a call that is gone (a cancel inside a printf hook ended its thread, or the
// hook left by a longjmp or a C++ throw) leaves a stamp that its thread's later frames overwrite,
// or that goes with its stack. No cleanup record is registered for a slot, so no escape leaves one
// pointing into a dead frame, and no printer ever waits for a slot.
//
// Rules (each checked by an assert where it can be):
//  B1. Only a taker writes a free slot: it claims it by CAS (acquire) from free to pending, then
//      alone points it at its stamp, names its thread and settles it (release).
//  B2. Only the owner writes its slot's pages (size, then the pointer, with release) and gives the
//      slot back (release), the slot still its own then; it unmaps pages over kKeptPages first.
//  B3. A settled slot whose stamp no longer holds the slot's generation belongs to a call that is
//      gone: a taker that finds no free slot takes it over by CAS (acquire) from that settled
//      generation to its own pending one, pages and all. A stamp the kernel
//      will not read for us (peekWord Unknown) counts as intact. Judging costs a system call, so
//      a taker judges its own thread's slots and at most kJudged others, from a cursor that moves
//      on from taker to taker: slots in busy use cost little, and gone ones are found soon.
//  B4. A fork's child has one thread: it gives back the slots of the parent's other threads and
//      of its own thread's calls that are gone, and keeps those of its thread's live calls (a
//      fork from a printf hook) and every pending one (a fork from a signal handler that
//      interrupted a take, which goes on in the child).
//  Pairings: the give-back's release (B2) with the next take's acquire (B1), so the last loan's
//  formatting and write(2) come before the next one's formatting; the settling's release (B1)
//  with a judge's acquire load (B3, B4), so the stamp pointer is seen; the pages pointer's
//  release (B2) with the acquire load of the slot's next owner, a taker over too (B1, B3).
#ifndef VARNIQ_SRC_LINE_BUFFERS_H
#define VARNIQ_SRC_LINE_BUFFERS_H

#include <assert.h>
#include <pthread.h>
#include <stdint.h>

#include "seam.h"

namespace {

constexpr size_t kSlots = 64, kSlotSize = 65536;
constexpr uintptr_t kFree = 0, kPending = 1, kSettled = 2, kStates = 4;
constexpr size_t kJudged = 8;
constexpr size_t kKeptPages = 1 << 20;

struct alignas(64) Slot {           // a cache line each: slots of different threads share none
  uintptr_t owner;                  // generation and state (B1-B4)
  const volatile uintptr_t *stamp;  // the owning call's stamp, while settled
  uintptr_t thread;                 // the owning call's thread, while settled
  char *mapped;                     // pages mapped for a longer line, kept, or null (B2)
  size_t mappedSize;
};

// The slots and their memory: zero at load; owned as the rules say; only the pages a line
// reaches are ever touched.
Slot _VARNIQerrorSlots[kSlots];
char _VARNIQerrorSlotMemory[kSlots][kSlotSize];
size_t _VARNIQerrorJudgeCursor;  // where the next judging starts (B3): a hint, any value works

// A line's memory, on the printing call's stack: a slot (or, where none is free, the caller's
// own buffer), or pages mapped for a line too long for it.
struct Loan {
  volatile uintptr_t *stamp;  // the call's claim on its slot, in the call's own frame
  uintptr_t generation;       // what the stamp holds
  Slot *slot;                 // null: no slot
  char *memory;
  size_t room;
  char *pages = nullptr;  // mapped for a slotless loan's line, or null
  size_t pagesSize = 0;
};

inline uintptr_t ownerOf(const Slot &slot, int order) {
  return __atomic_load_n(&slot.owner, order);
}

// Points the slot at the loan's stamp and settles it (B1).
inline void settle(Loan &loan, Slot &slot, uintptr_t pending, uintptr_t self) {
  assert(ownerOf(slot, __ATOMIC_RELAXED) == pending && pending % kStates == kPending);
  *loan.stamp = loan.generation = pending + 1;
  __atomic_store_n(&slot.stamp, loan.stamp, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.thread, self, __ATOMIC_RELAXED);
  __atomic_store_n(&slot.owner, pending + 1, __ATOMIC_RELEASE);
  loan.slot = &slot;
  char *const pages = __atomic_load_n(&slot.mapped, __ATOMIC_ACQUIRE);
  loan.memory = pages != nullptr ? pages : _VARNIQerrorSlotMemory[&slot - _VARNIQerrorSlots];
  loan.room = pages != nullptr ? slot.mappedSize : kSlotSize;
}

// Whether the call that stamped a settled slot is gone (B3).
inline bool callGone(const Slot &slot, uintptr_t generation) {
  uintptr_t word = 0;
  switch (peekWord(__atomic_load_n(&slot.stamp, __ATOMIC_RELAXED), word)) {
    case Peek::Read:
      return word != generation;
    case Peek::Unmapped:
      return true;
    case Peek::Unknown:
      return false;
  }
  return false;
}

// Takes over a slot whose call is gone (B3); false if there is none.
__attribute__((noinline, cold)) inline bool takeOverGone(Loan &loan) {
  const uintptr_t self = thisThread();
  const size_t start = __atomic_fetch_add(&_VARNIQerrorJudgeCursor, kJudged, __ATOMIC_RELAXED);
  size_t others = 0;
  for (size_t k = 0; k < kSlots; ++k) {
    Slot &slot = _VARNIQerrorSlots[(start + k) % kSlots];
    uintptr_t owner = ownerOf(slot, __ATOMIC_ACQUIRE);
    if (owner % kStates != kSettled) continue;
    if (__atomic_load_n(&slot.thread, __ATOMIC_RELAXED) != self && others++ >= kJudged) continue;
    if (callGone(slot, owner) && __atomic_compare_exchange_n(&slot.owner, &owner, owner + 3, false,
                                                             __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      settle(loan, slot, owner + 3, self);
      return true;
    }
  }
  return false;
}

// Takes a free slot for the calling line, starting at one its thread's id picks so that threads
// keep to slots of their own (B1), or one whose call is gone (B3); false if none. Never waits.
inline bool takeSlot(Loan &loan) {
  const uintptr_t self = thisThread();
  // Fibonacci hashing: the product's top bits mix all of the thread's.
  const size_t start = static_cast<uint32_t>(self >> 12) * 2654435761u >> (32 - 6);
  static_assert(kSlots == 64, "the hash picks one of 64 slots");
  for (size_t k = 0; k < kSlots; ++k) {
    Slot &slot = _VARNIQerrorSlots[(start + k) % kSlots];
    uintptr_t owner = ownerOf(slot, __ATOMIC_RELAXED);
    if (owner % kStates == kFree &&
        __atomic_compare_exchange_n(&slot.owner, &owner, owner + 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      settle(loan, slot, owner + 1, self);
      return true;
    }
  }
  return takeOverGone(loan);
}

// Gives the loan room for length bytes in pages of its own, the first `keep` bytes of its
// memory copied there; a slot's loan makes them the slot's (B2). False if the kernel refuses.
inline bool widen(Loan &loan, size_t length, size_t keep) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = (length + page - 1) / page * page;
  char *const pages = mapPages(size);
  if (pages == nullptr) return false;
  memcpy(pages, loan.memory, keep);
  if (loan.slot == nullptr) {
    unmapPages(loan.pages, loan.pagesSize);  // a second widening: the line grew meanwhile
    loan.pages = pages;
    loan.pagesSize = size;
  } else {
    Slot &slot = *loan.slot;
    char *const kept = slot.mapped;
    const size_t keptSize = slot.mappedSize;
    slot.mappedSize = size;
    __atomic_store_n(&slot.mapped, pages, __ATOMIC_RELEASE);
    unmapPages(kept, keptSize);
  }
  loan.memory = pages;
  loan.room = size;
  return true;
}

// Gives the loan's slot back, or unmaps a slotless loan's pages (B2).
inline void giveBack(Loan &loan) {
  if (loan.slot == nullptr) return unmapPages(loan.pages, loan.pagesSize);
  Slot &slot = *loan.slot;
  assert(ownerOf(slot, __ATOMIC_RELAXED) == loan.generation && *loan.stamp == loan.generation);
  if (slot.mappedSize > kKeptPages && slot.mapped != nullptr) {
    unmapPages(slot.mapped, slot.mappedSize);
    __atomic_store_n(&slot.mapped, static_cast<char *>(nullptr), __ATOMIC_RELAXED);
  }
  __atomic_store_n(&slot.owner, loan.generation + 2, __ATOMIC_RELEASE);
}

// A fork's child (B4): gives back the slots of the parent's other threads and of calls gone.
inline void giveBackInChild() {
  const uintptr_t self = thisThread();
  for (Slot &slot : _VARNIQerrorSlots) {
    const uintptr_t owner = ownerOf(slot, __ATOMIC_ACQUIRE);
    if (owner % kStates != kSettled) continue;
    uintptr_t stamp = 0;
    const Peek read = peekWord(slot.stamp, stamp);
    if (read == Peek::Unknown || (slot.thread == self && read == Peek::Read && stamp == owner)) {
      continue;  // its own thread's live call, or one that cannot be told (B3)
    }
    __atomic_store_n(&slot.owner, owner + 2, __ATOMIC_RELAXED);
  }
}

__attribute__((constructor)) void giveBackAtFork() {
  pthread_atfork(nullptr, nullptr, giveBackInChild);
}

}  // namespace

#endif
