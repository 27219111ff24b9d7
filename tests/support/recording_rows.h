/*
 * recording_rows.h: recordings as a backend sends them, for the tests and
 * fuzz targets that feed the plug-in recording lists and records.
 *
 * A record is a run of fields in the layout of one protocol version; a
 * Layout says how many fields a record has and where each meaning
 * (enum myth_field_e) sits. layout_of(v) takes the plug-in's own table
 * (myth_layout_Count, myth_layout_Field); a test that checks that table
 * writes its layouts out apart from it and builds them with layout(). Every
 * field a record's values do not set holds the placeholder "x<k>", k its
 * index, so a field read from the wrong place shows. list_payload joins
 * records into a reply: a head (the row count, or "OK" for the reply to
 * QUERY_RECORDING), every field of every record, then any extra tokens, all
 * separated by "[]:[]".
 *
 * Header only: the users link the plug-in's units already.
 */
#ifndef RECORDING_ROWS_H
#define RECORDING_ROWS_H

#include "myth_forms.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace rows {

/* Field values by meaning. */
using Values = std::vector<std::pair<myth_field_e, std::string>>;

/* A record layout: the field count and the index of every meaning, -1 where
 * the layout has no such field. */
struct Layout {
    int count = 0;
    int index[MYTH_FIELD_MAX];
    Layout()
    {
        for (int &i : index)
            i = -1;
    }
};

/* The plug-in's layout of version v; count 0 and no fields when the plug-in
 * does not know v. */
inline Layout layout_of(int version)
{
    Layout l;
    l.count = myth_layout_Count(version);
    for (int m = 0; m < MYTH_FIELD_MAX; m++)
        l.index[m] = myth_layout_Field(version, (myth_field_e)m);
    return l;
}

/* A layout written out by a test: count fields, the meanings given at the
 * indexes given, every other meaning absent. */
inline Layout layout(int count, std::initializer_list<std::pair<myth_field_e, int>> at = {})
{
    Layout l;
    l.count = count;
    for (const auto &p : at)
        l.index[p.first] = p.second;
    return l;
}

/* The values of a file size in layout l: two signed 32-bit halves (high,
 * then low as its bit pattern) where l has a low half, else one decimal. */
inline Values file_size(const Layout &l, uint64_t size)
{
    if (l.index[MYTH_FIELD_FILESIZE_LOW] >= 0)
        return {{MYTH_FIELD_FILESIZE, std::to_string((int32_t)(size >> 32))},
                {MYTH_FIELD_FILESIZE_LOW, std::to_string((int32_t)(uint32_t)size)}};
    return {{MYTH_FIELD_FILESIZE, std::to_string(size)}};
}
inline Values file_size(int version, uint64_t size)
{
    return file_size(layout_of(version), size);
}

/* One record: the layout's count of fields, placeholders where no value is
 * set. A value for a meaning the layout lacks is dropped. */
class Record {
public:
    explicit Record(const Layout &l, const Values &values = {}) : layout_(l)
    {
        cut((size_t)(l.count > 0 ? l.count : 0));
        for (const auto &v : values)
            set(v.first, v.second);
    }
    explicit Record(int version, const Values &values = {}) : Record(layout_of(version), values)
    {
    }

    /* The field of meaning m (nothing when the layout lacks it); a record
     * cut short of it grows back to it with placeholders. */
    Record &set(myth_field_e m, const std::string &text)
    {
        int k = layout_.index[m];
        return k >= 0 ? at((size_t)k, text) : *this;
    }
    /* Field k, whatever it means; the record grows to it with placeholders. */
    Record &at(size_t k, const std::string &text)
    {
        if (k >= f_.size())
            cut(k + 1);
        f_[k] = text;
        return *this;
    }
    /* Keeps the first n fields, or grows to n with placeholders. */
    Record &cut(size_t n)
    {
        for (size_t k = f_.size(); k < n; k++)
            f_.push_back("x" + std::to_string(k));
        f_.resize(n);
        return *this;
    }

    /* The text of meaning m; empty when the layout lacks it or the record
     * stops before it. */
    std::string get(myth_field_e m) const
    {
        int k = layout_.index[m];
        return k >= 0 && (size_t)k < f_.size() ? f_[(size_t)k] : std::string();
    }
    const std::vector<std::string> &fields() const { return f_; }
    size_t size() const { return f_.size(); }

private:
    Layout layout_;
    std::vector<std::string> f_;
};

/* head, every field of every record, then extra, separated by "[]:[]". */
inline std::string list_payload(const std::string &head, const std::vector<Record> &records,
                                const std::vector<std::string> &extra = {})
{
    std::string out = head;
    for (const Record &r : records)
        for (const std::string &f : r.fields())
            out += "[]:[]" + f;
    for (const std::string &e : extra)
        out += "[]:[]" + e;
    return out;
}
/* The same with the row count as the head. */
inline std::string list_payload(const std::vector<Record> &records)
{
    return list_payload(std::to_string(records.size()), records);
}

}  // namespace rows

#endif
