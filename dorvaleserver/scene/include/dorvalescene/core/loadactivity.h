// ILoadActivity: whether loads run, asked by the scene's steps that pause
// while one does (plane finding, the query volumes).
#pragma once

namespace qv {

// Implemented by the owner of the loaders, which tells the scene with
// Scene::SetLoadActivity.
class ILoadActivity {
public:
    virtual ~ILoadActivity() = default;

    // Any thread.
    virtual bool IsLoading() const = 0;
};

}  // namespace qv
