#include "tavric/bridge/archive_chunking_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavric/bridge/bridge_state_internal.h"
#include "tavric/bridge/host_string_internal.h"
#include "tavric/bridge/jni_entry_points_internal.h"
#include "tavric/platform/log.h"
#include "tavric/platform/whole_record_writer_internal.h"

namespace tavric::bridge {

namespace {

constexpr size_t kPathSize = kChunkPathMax + 1;

// part 0 names the final ".zip" part.
bool partPath(char (&path)[kPathSize], const char *folder, const char *name, long part) {
  const int length = part == 0 ? std::snprintf(path, kPathSize, "%s/%s.zip", folder, name)
                               : std::snprintf(path, kPathSize, "%s/%s.z%02ld", folder, name, part);
  return length >= 0 && static_cast<size_t>(length) < kPathSize;
}

// Opening a part with "w+" empties it; if it is the source itself, the
// archive would be destroyed before it is read.
bool isSource(const struct stat &source, const char *path) {
  struct stat other;
  return ::stat(path, &other) == 0 && other.st_dev == source.st_dev && other.st_ino == source.st_ino;
}

// A part is one record: the split is only of use when every part is whole.
// A part the disk cut short would pass for a whole one among the files the
// host picks up (and so would the empty file a cut back to no record
// leaves), so a failed part that is a plain file of ours is removed;
// anything else at that name (a link, a device) is left as it was.
bool writePart(const char *path, const unsigned char *bytes, size_t count) {
  tavric::platform::WholeRecordWriter part;
  if (!part.open(path, "w+")) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: unable to open %s - %s; the source is kept", path,
               std::strerror(part.openError()));
    return false;
  }
  struct stat opened {};
  const bool known = ::fstat(fileno(part.stream()), &opened) == 0;
  const int writeError = part.write(bytes, count, tavric::platform::RecordBounds::fixed(count)).error;
  const int closeError = part.close();
  if (writeError == 0 && closeError == 0) return true;
  tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: unable to write %s - %s; the source is kept", path,
                    std::strerror(writeError != 0 ? writeError : closeError));
  struct stat named {};
  if (known && ::lstat(path, &named) == 0 && S_ISREG(named.st_mode) && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino && std::remove(path) != 0) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: unable to remove the cut part %s - %s", path, std::strerror(errno));
  }
  return false;
}

// The part buffer starts at the source's size (plus one byte, to see its end)
// and grows towards the chunk size only while the source turns out to hold
// more, so a huge chunk size on a small archive costs no more memory than the
// archive itself, and an archive that grows during the split is still read
// whole.
struct PartBuffer {
  unsigned char *bytes = nullptr;
  size_t capacity = 0;
  size_t chunk = 0;
};

enum class ReadStatus { kOk, kFailed, kOutOfMemory };

// Reads up to chunk bytes; a short count is the end of the file unless the
// stream reports an error.
size_t readChunk(std::FILE *source, PartBuffer &buffer, ReadStatus &status) {
  status = ReadStatus::kOk;
  size_t got = 0;
  for (;;) {
    got += std::fread(buffer.bytes + got, 1, buffer.capacity - got, source);
    if (got < buffer.capacity) {
      if (std::ferror(source) != 0) status = ReadStatus::kFailed;
      return got;
    }
    if (buffer.capacity == buffer.chunk) return got;
    const size_t grown = buffer.capacity > buffer.chunk / 2 ? buffer.chunk : 2 * buffer.capacity;
    auto *bytes = static_cast<unsigned char *>(std::realloc(buffer.bytes, grown));
    if (bytes == nullptr) {
      status = ReadStatus::kOutOfMemory;
      return got;
    }
    buffer.bytes = bytes;
    buffer.capacity = grown;
  }
}

ChunkResult split(std::FILE *source, const struct stat &sourceInfo, PartBuffer &buffer, const char *folder,
                  const char *name) {
  char path[kPathSize];
  ReadStatus status = ReadStatus::kOk;
  size_t got = readChunk(source, buffer, status);
  long part = 1;
  while (status == ReadStatus::kOk && got == buffer.chunk) {
    if (!partPath(path, folder, name, part)) {
      tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: the path of part %ld is longer than %d characters; the source is kept", part,
                        kChunkPathMax);
      return ChunkResult::kPathTooLong;
    }
    if (isSource(sourceInfo, path)) {
      tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: part %s is the source itself; the source is kept", path);
      return ChunkResult::kOverwritesSource;
    }
    if (!writePart(path, buffer.bytes, buffer.chunk)) return ChunkResult::kPartNotWritten;
    got = readChunk(source, buffer, status);
    ++part;
  }
  if (status == ReadStatus::kOutOfMemory) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: no memory for a chunk of %zu bytes; the source is kept", buffer.chunk);
    return ChunkResult::kOutOfMemory;
  }
  if (status == ReadStatus::kFailed) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: reading the source failed after %ld parts - %s; the source is kept", part - 1,
                      std::strerror(errno));
    return ChunkResult::kReadFailed;
  }
  partPath(path, folder, name, 0);  // checked before the split began
  if (!writePart(path, buffer.bytes, got)) return ChunkResult::kPartNotWritten;
  return ChunkResult::kDone;
}

}  // namespace

ChunkResult chunkFile(const char *sourcePath, int chunkSize, const char *folder, const char *name) {
  if (sourcePath == nullptr || folder == nullptr || name == nullptr || chunkSize <= 0) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: chunk size %d or a missing path; nothing is written", chunkSize);
    return ChunkResult::kBadArguments;
  }
  char path[kPathSize];
  // ".z01" and ".zip" have the same length; the final ".zip" is checked here
  // so that a split never stops for want of a name after its numbered parts.
  if (!partPath(path, folder, name, 0) || !partPath(path, folder, name, 1)) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: the part paths in %s are longer than %d characters; nothing is written",
                      folder, kChunkPathMax);
    return ChunkResult::kPathTooLong;
  }
  std::FILE *source = std::fopen(sourcePath, "r");
  if (source == nullptr) return ChunkResult::kSourceUnreadable;
  struct stat sourceInfo;
  if (::fstat(fileno(source), &sourceInfo) != 0) {
    std::fclose(source);
    return ChunkResult::kSourceUnreadable;
  }
  // Checked up front so that nothing is written: the last numbered part of a
  // source of this size, and the final part.
  const long lastPart =
      sourceInfo.st_size > 0 ? static_cast<long>(sourceInfo.st_size / static_cast<off_t>(chunkSize)) : 0;
  if (lastPart > 1 && !partPath(path, folder, name, lastPart)) {
    std::fclose(source);
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: the path of part %ld is longer than %d characters; nothing is written",
                      lastPart, kChunkPathMax);
    return ChunkResult::kPathTooLong;
  }
  partPath(path, folder, name, 0);
  if (isSource(sourceInfo, path)) {
    std::fclose(source);
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: part %s is the source itself; nothing is written", path);
    return ChunkResult::kOverwritesSource;
  }
  PartBuffer buffer;
  buffer.chunk = static_cast<size_t>(chunkSize);
  const size_t sourceSize = sourceInfo.st_size > 0 ? static_cast<size_t>(sourceInfo.st_size) : 0;
  buffer.capacity = sourceSize < buffer.chunk ? sourceSize + 1 : buffer.chunk;
  buffer.bytes = static_cast<unsigned char *>(std::malloc(buffer.capacity));
  if (buffer.bytes == nullptr) {
    std::fclose(source);
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: no memory for a chunk of %d bytes; nothing is written", chunkSize);
    return ChunkResult::kOutOfMemory;
  }
  const ChunkResult result = split(source, sourceInfo, buffer, folder, name);
  std::fclose(source);
  std::free(buffer.bytes);
  if (result != ChunkResult::kDone) return result;
  if (std::remove(sourcePath) != 0) {
    tavric_log(TAVRIC_LOG_ERROR, TAVRIC_LOG_SYSTEM_TAG, "chunkZipFile: unable to delete %s - %s", sourcePath, std::strerror(errno));
    return ChunkResult::kSourceNotRemoved;
  }
  return ChunkResult::kDone;
}

}  // namespace tavric::bridge

extern "C" JNIEXPORT void JNICALL Java_com_quelton_tavrilo_TavriloCWrapper_chunkZipFile(JNIEnv *env, jobject,
                                                                                        jstring sourcePath,
                                                                                        jint chunkSize, jstring folder,
                                                                                        jstring name) {
  using namespace tavric::bridge;
  // Held for the whole split, although no bridge state is touched: a split
  // then never overlaps a run's closeFiles or a new log, whatever the threads.
  const EntryGuard guard(gEntryLock);
  HostString source(env, sourcePath);
  HostString into(env, folder);
  HostString base(env, name);
  if (source.get() == nullptr || into.get() == nullptr || base.get() == nullptr) {
    reportOnce(kNullArgument, "%s ignored: a null argument from the host", "chunkZipFile");
    return;
  }
  chunkFile(source.get(), chunkSize, into.get(), base.get());
}
