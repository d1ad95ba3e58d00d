/*
 * Builds test archives with libzip: each writer opens a fresh archive, replacing what was at the
 * path, adds its entries and closes it. Adding only registers a source; the data is read and the
 * archive written in zip_close, so whatever backs a source must last until then. A failed open,
 * file add or close throws std::runtime_error.
 */
#include "manager/onec/zip_test_support.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <stdexcept>

namespace scanlume::manager::onec::testing {

namespace {

zip_t* create(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  return archive;
}

void close(zip_t* archive) {
  if (zip_close(archive) != 0) throw std::runtime_error(zip_strerror(archive));
}

}  // namespace

void writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  zip_t* archive = create(path);
  for (const ZipEntry& entry : entries) {
    if (entry.kind == ZipEntry::Kind::folder) {
      zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    // The last argument 0 leaves the buffer with the caller: libzip neither copies nor frees it,
    // so the entries must stay unchanged until close.
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
    if (entry.kind == ZipEntry::Kind::symlink) {
      // The Unix mode sits in the high 16 bits: S_IFLNK | 0777 is 0xA1FF, stored as 0xA1FF0000.
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  close(archive);
}

void writeZeroZip(const std::filesystem::path& path, int count, std::uint64_t bytes) {
  const std::filesystem::path zeros = path.string() + ".zeros";
  // Cutting to zero fails when the file does not exist, and fopen then creates it; extending it
  // afterwards yields zeros without writing them.
  if (::truncate(zeros.c_str(), 0) != 0) {
    if (FILE* file = std::fopen(zeros.c_str(), "w")) std::fclose(file);
  }
  if (::truncate(zeros.c_str(), static_cast<off_t>(bytes)) != 0) {
    throw std::runtime_error("truncate failed");
  }
  zip_t* archive = create(path);
  for (int i = 0; i < count; ++i) {
    zip_source_t* source = zip_source_file(archive, zeros.c_str(), 0, -1);
    const std::string name = "part-" + std::to_string(i) + ".bin";
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW) < 0) {
      throw std::runtime_error(zip_strerror(archive));
    }
  }
  close(archive);
  std::filesystem::remove(zeros);
}

}  // namespace scanlume::manager::onec::testing
