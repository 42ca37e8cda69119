// Resource: the base of everything scene nodes draw with and may share.
#pragma once

#include <string>

#include <utils/uuid.h>

namespace qv {

// Meshes, materials and textures. Always held by std::shared_ptr and
// registered with the scene's ResourceManager under their id.
//
// The id is fixed at construction. The name is set at construction or, for
// textures, by their loader before the texture is registered; it is not
// changed while other threads may look the resource up.
class Resource {
public:
    // A fresh random id; the name is empty or the one given.
    Resource();
    explicit Resource(const std::string& name);
    virtual ~Resource();
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

    // Creates the graphics objects, on the thread that owns the GL context.
    // Nothing to create here.
    virtual bool InitGfx();

    const Uuid& GetID() const { return m_id; }
    const std::string& GetName() const { return m_name; }

protected:
    void SetName(const std::string& name) { m_name = name; }

private:
    Uuid m_id;
    std::string m_name;
};

}  // namespace qv
