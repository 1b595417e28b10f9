#pragma once
// The data folder: `.kestrimon` in the user's home folder (or in "." without one).
#include <filesystem>
#include <optional>

namespace kestrimon::app {

std::filesystem::path data_dir();
std::filesystem::path settings_file_path();  // kestrimon.json in the data folder

// Points data_dir at another folder (tests); nothing restores the default.
void set_data_dir_override(std::optional<std::filesystem::path> dir);

}  // namespace kestrimon::app
