/*
 * zem_settings.h: the zem program's settings file.
 *
 * The file is $XDG_CONFIG_HOME/zem/zemrc (~/.config/zem/zemrc when that is
 * unset or not absolute), one "name=value" per line; blank lines and lines
 * starting with '#' are kept as they are. This unit only reads and writes the
 * file: which names exist and what type they have is the registry's business.
 */
#ifndef ZEM_SETTINGS_H
#define ZEM_SETTINGS_H

#include <string>
#include <utility>
#include <vector>

namespace zem {

/* The path of the settings file from the environment; empty when neither
 * XDG_CONFIG_HOME nor HOME gives one. */
std::string settings_path(void);

/* Reads the stored settings in file order (a later line for the same name
 * wins when they are applied in order). A missing file is an empty list and
 * success; false with *p_error when it exists but cannot be read. */
bool settings_read(const std::string &path, std::vector<std::pair<std::string, std::string>> *p_out,
                   std::string *p_error);

/* Stores name=value: replaces the lines of that name (keeping the place of the
 * first) or appends one, keeps every other line, creates the folders, and
 * replaces the file in one rename. False with *p_error on failure. */
bool settings_store(const std::string &path, const std::string &name, const std::string &value,
                    std::string *p_error);

} // namespace zem

#endif
