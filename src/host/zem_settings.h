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

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zem {

/* The path of the settings file from the environment; empty when neither
 * XDG_CONFIG_HOME nor HOME gives one. */
std::string settings_path(void);
/* The file of the host's memory of modules' facts (zem_memo.h), kept
 * across runs: $XDG_CACHE_HOME/zem/memo (~/.cache/zem/memo); "" when neither
 * is set. memo_load reads it (a missing file is an empty memory), memo_save
 * writes it when the memory changed. */
std::string memo_path(void);
void memo_load(void);
void memo_save(void);

/* Reads the stored settings in file order (a later line for the same name
 * wins when they are applied in order). A missing file is an empty list and
 * success; false with *p_error when it exists but cannot be read. The line
 * numbers (from 1) of lines that are neither blank, a comment nor
 * "name=value" go to *p_malformed when it is given. */
bool settings_read(const std::string &path, std::vector<std::pair<std::string, std::string>> *p_out,
                   std::string *p_error, std::vector<int> *p_malformed = nullptr);

/* Stores name=value: replaces the lines of that name (keeping the place of the
 * first) or appends one, keeps every other line, creates the folders, and
 * replaces the file in one rename. False with *p_error on failure. */
bool settings_store(const std::string &path, const std::string &name, const std::string &value,
                    std::string *p_error);

/* Removes every line of that name, keeping the others, in one rename; a
 * missing file or name is success. *pb_removed says whether a line went. */
bool settings_remove(const std::string &path, const std::string &name, bool *pb_removed,
                     std::string *p_error);

/* The one check of a setting's value, wherever it comes from (the file, a
 * command-line option, zem config set); label names it in *p_why (the
 * setting's name or the option). An integer setting takes a whole number
 * (myth-caching: milliseconds from 0 to 2^31-1), returned in *p_int;
 * mythbackend-url takes "" (no backend) or myth://HOST[:PORT][/...];
 * myth-folders takes none, group or title. False
 * with *p_why (never showing a password) otherwise. */
bool setting_value_ok(const std::string &label, const std::string &name, bool b_integer,
                      const std::string &value, int64_t *p_int, std::string *p_why);

} // namespace zem

#endif
