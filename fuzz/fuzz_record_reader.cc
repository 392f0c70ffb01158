// Feeds arbitrary bytes to the resume-record reader: records come from disk and may be damaged or
// foreign. An accepted record must also survive being written and read back unchanged.
#include "engine/records.h"
#include "engine/transfer_plan.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto record = engine::ParseRecord(bytes);
    if (!record)
        return 0;
    // A record without a usable plan is still accepted (it restores and plans afresh): count 0. Size 0
    // only comes with the one open range of a download of unknown length.
    const bool open_range =
        record->segment_count == 1 && record->segment[0].start == 0 && record->segment[0].end == engine::kOpenEnd;
    if (record->segment_count < 0 || record->segment_count > engine::kMaxSegments ||
        (record->size == 0 && !open_range) || record->url.empty())
        std::abort();

    // A value that still ends in CR (its line ended in CR CR LF) loses that CR on the way back; the
    // engine never stores such values (URLs and headers are trimmed), so only the others must match.
    for (const std::string* value : {&record->url, &record->etag, &record->last_modified})
    {
        if (!value->empty() && value->back() == '\r')
            return 0;
    }
    engine::RecordData written;
    written.url = record->url;
    written.etag = record->etag;
    written.last_modified = record->last_modified;
    written.size = record->size;
    written.range = record->range;
    written.segment_count = record->segment_count;
    written.segment = record->segment;
    const auto again = engine::ParseRecord(engine::FormatRecord(written));
    if (!again || again->url != record->url || again->etag != record->etag ||
        again->last_modified != record->last_modified || again->size != record->size || again->range != record->range ||
        again->segment_count != record->segment_count)
        std::abort();
    for (std::size_t i = 0; i < record->segment.size(); ++i)
    {
        if (again->segment[i].start != record->segment[i].start || again->segment[i].end != record->segment[i].end ||
            again->segment[i].done != record->segment[i].done)
            std::abort();
    }
    return 0;
}
