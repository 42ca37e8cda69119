// MediaRecord: the media files of the loaded room and models.
#pragma once

namespace qv {

// So far only clearing; the entries (file path, hash, root media id) come
// with the model loading.
class MediaRecord {
public:
    MediaRecord();
    ~MediaRecord();
    MediaRecord(const MediaRecord&) = delete;
    MediaRecord& operator=(const MediaRecord&) = delete;

    // Removes every entry.
    void ClearMediaRecord();
};

}  // namespace qv
