// Splitting a file into the numbered parts of a split ZIP archive.
#ifndef TAVRIC_BRIDGE_ARCHIVE_CHUNKING_INTERNAL_H
#define TAVRIC_BRIDGE_ARCHIVE_CHUNKING_INTERNAL_H

namespace tavric::bridge {

// Composed part paths hold at most this many characters.
constexpr int kChunkPathMax = 159;

enum class ChunkResult {
  kDone,             // every part written, source deleted
  kBadArguments,     // chunk size <= 0 or a missing text: nothing written
  kPathTooLong,      // a part path over kChunkPathMax characters: nothing written
  kSourceUnreadable, // the source could not be opened: nothing written
  kOverwritesSource, // a part path names the source itself: nothing written
  kOutOfMemory,
  kPartNotWritten,   // a part could not be opened, written or closed; source kept
  kReadFailed,       // a read error before the end; source kept
  kSourceNotRemoved, // every part written, but the source could not be deleted
};

// Writes "<folder>/<name>.z01", ".z02", ... (chunkSize bytes each, numbered in
// at least two digits) and "<folder>/<name>.zip" with the remainder (possibly
// empty); their concatenation is the source. Parts written before a failure
// stay, the part that failed is removed when it is a plain file; the source is
// deleted only after every part was written completely.
ChunkResult chunkFile(const char *sourcePath, int chunkSize, const char *folder, const char *name);

}  // namespace tavric::bridge

#endif
