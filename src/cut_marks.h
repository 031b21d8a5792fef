// SPDX-License-Identifier: MIT
// Cut marks: the streams whose last line was cut short (a signal, a send timeout or a cancel
// ended it with part of it out), so that the next line there begins with the newline the cut
// one lacks instead of running on from it.
//
// Rules (each checked by an assert where it can be):
//  C1. A mark names its stream and the file behind the stream's descriptor at the cut: device,
//      inode and, for a regular file, its size then. It holds while the stream writes to that
//      file and the file is no shorter: a stream closed and another opened at its address,
//      reopened, given another fd 2, or a log deleted and made anew (ext4 gives the new file the
//      old inode number, and a clock too coarse to tell their birth times apart) drops it.
//  C2. Only a line really cut sets a mark (a line still being written leaves none), and only
//      under its stream's lock (or in a process with one thread); the next line on that stream
//      clears it, under the same lock, once its newline is out. So a stream's mark is written
//      by one thread at a time, and a fork's child has only marks of lines really cut.
//  C3. A slot is claimed from empty by compare-and-swap, never taken from another stream: with
//      every slot holding another stream's mark, the new cut is not remembered (that stream's
//      next line follows the cut one), since the stream in the slot may be reading its mark.
//  C4. Printers of other streams read only the slots' stream words, to compare: those words are
//      atomic, the rest is read under the stream's own lock. A slot's clear (release) pairs with
//      its next claim (acquire): the last reads of the old stream's mark come before the new
//      stream's writes. The count is a hint that lets a line find no mark with one load.
#ifndef VARNIQ_SRC_CUT_MARKS_H
#define VARNIQ_SRC_CUT_MARKS_H

#include <assert.h>
#include <stdio.h>
#include <sys/stat.h>

namespace {

constexpr size_t kCutSlots = 4;

struct CutMark {
  FILE *stream;                                       // null: a free slot
  alignas(8) unsigned long long device, inode, size;  // aligned: 32-bit machines load them whole
};

// The marks: owned by their streams (C2); zero at load; a fork's child keeps them.
CutMark _VARNIQerrorCutMarks[kCutSlots];
int _VARNIQerrorCutCount;

struct FileIdentity {
  unsigned long long device, inode, size;
};

// The file behind fd (size 0 for anything but a regular file); false if fstat fails.
inline bool identify(int fd, FileIdentity &file) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  file = {status.st_dev, status.st_ino,
          S_ISREG(status.st_mode) ? static_cast<unsigned long long>(status.st_size) : 0};
  return true;
}

inline CutMark *findCut(FILE *stream) {
  if (__atomic_load_n(&_VARNIQerrorCutCount, __ATOMIC_RELAXED) == 0) return nullptr;
  for (CutMark &mark : _VARNIQerrorCutMarks) {
    if (__atomic_load_n(&mark.stream, __ATOMIC_RELAXED) == stream) return &mark;
  }
  return nullptr;
}

inline void clearCut(CutMark *mark) {
  assert(mark->stream != nullptr);
  __atomic_store_n(&mark->stream, static_cast<FILE *>(nullptr), __ATOMIC_RELEASE);
  __atomic_sub_fetch(&_VARNIQerrorCutCount, 1, __ATOMIC_RELAXED);
}

// The mark of a cut last line on this stream and on the file behind fd now (C1), or null; drops
// a mark the stream left on another file.
inline CutMark *cutMark(FILE *stream, int fd) {
  CutMark *const mark = findCut(stream);
  if (mark == nullptr) return nullptr;
  FileIdentity now;
  if (identify(fd, now) && now.device == mark->device && now.inode == mark->inode &&
      now.size >= mark->size) {
    return mark;
  }
  clearCut(mark);
  return nullptr;
}

// Remembers that the stream's line on fd was cut (C2), in its own slot or a free one (C3).
inline void markCut(FILE *stream, int fd) {
  FileIdentity file;
  if (fd < 0 || !identify(fd, file)) return;
  CutMark *mark = findCut(stream);
  for (size_t k = 0; mark == nullptr && k < kCutSlots; ++k) {
    FILE *empty = nullptr;
    if (__atomic_compare_exchange_n(&_VARNIQerrorCutMarks[k].stream, &empty, stream, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      __atomic_add_fetch(&_VARNIQerrorCutCount, 1, __ATOMIC_RELAXED);
      mark = &_VARNIQerrorCutMarks[k];
    }
  }
  if (mark == nullptr) return;
  assert(mark->stream == stream);
  mark->device = file.device;
  mark->inode = file.inode;
  mark->size = file.size;
}

}  // namespace

#endif
