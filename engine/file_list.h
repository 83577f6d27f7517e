// GetFiles: the file list of the job from a directory and a mask, and the two label texts.
#pragma once

#include <string>
#include <string_view>

#include "engine/job_state.h"

namespace engine {

struct FileListLabels {
  std::string files;  // "Файлов к проверке - N", and ", не вошло ещё M" when M were left out
  std::string size;   // "Суммарный размер - N"
};

// Whether `mask` is a pattern of names only, as both front ends take it: a mask holding the
// path delimiter would list one directory and have the files of another opened.
bool MaskNamesOnly(std::string_view mask);

// Rebuilds the list from the entries matching path + '/' + mask (neither text trimmed nor
// checked; code page 1251), in the order the search returns them, without "." and "..".
// Clears every failure flag. Entries beyond kMaxFiles are counted in FilesLeftOut, not stored.
// A directory that does not exist, and a mask that is not MaskNamesOnly, give an empty list.
FileListLabels GetFiles(JobState& job, std::string_view path, std::string_view mask);

// The label texts for the list as it stands.
FileListLabels FileLabels(const JobState& job);

}  // namespace engine
