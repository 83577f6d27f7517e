// GetFiles: listing the directory by mask into the job state.
#include "engine/file_list.h"

#include <string>
#include <vector>

#include "platform/cp1251.h"
#include "platform/dir_search.h"

namespace engine {

using plat::operator""_cp;

bool MaskNamesOnly(std::string_view mask) {
  return mask.find(plat::kPathDelimiter) == std::string_view::npos;
}

FileListLabels GetFiles(JobState& job, std::string_view path, std::string_view mask) {
  job.TotalSize = 0;
  job.FileCount = 0;
  job.FilesLeftOut = 0;
  std::string pattern(path);
  pattern += plat::kPathDelimiter;
  pattern += mask;
  std::vector<plat::DirEntry> entries;
  if (MaskNamesOnly(mask)) entries = plat::FindFiles(pattern);
  for (plat::DirEntry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    if (job.FileCount >= kMaxFiles) {
      ++job.FilesLeftOut;
      continue;
    }
    const std::size_t i = job.FileCount++;
    job.FileNames[i] = std::move(entry.name);
    job.FileSizes[i] = entry.size;
    job.FileFailed[i] = false;
    job.TotalSize += static_cast<uint64_t>(entry.size);
  }
  // Entries of an earlier, longer list are no longer valid; their flags must not linger.
  for (std::size_t i = job.FileCount; i < kMaxFiles; ++i) job.FileFailed[i] = false;
  return FileLabels(job);
}

FileListLabels FileLabels(const JobState& job) {
  FileListLabels labels{std::string("Файлов к проверке - "_cp) + std::to_string(job.FileCount),
                        std::string("Суммарный размер - "_cp) + std::to_string(job.TotalSize)};
  // The count of a list that the cap cut short says so.
  if (job.FilesLeftOut > 0)
    labels.files += std::string(", не вошло ещё "_cp) + std::to_string(job.FilesLeftOut);
  return labels;
}

}  // namespace engine
