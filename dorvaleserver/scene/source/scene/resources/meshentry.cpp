// MeshEntry: builders, upload, draw and topology of one sub mesh.
#include <dorvalescene/resources/meshentry.h>

#include <cstring>

#include <assimp/mesh.h>
#include <glad/gl.h>
#include <glm/geometric.hpp>

#include <dorvalescene/core/geometryepoch.h>
#include <logging/logger.h>
#include <utils/srgb.h>

namespace qv {

namespace {

// Atomic because entries may be created on several threads. fetch_add returns the value before the
// addition, so the first entry gets id 1.
std::atomic<uint64_t> g_nextMeshEntryId{1};

// Fillers for vertices that came without a value of their own, which keeps an attribute array at
// one element per position. White leaves a colour multiplied by it unchanged.
const glm::vec2 kDefaultTexCoord(0.0f, 0.0f);
const glm::vec4 kDefaultColor(1.0f, 1.0f, 1.0f, 1.0f);
// The normal of a vertex whose triangles have no area.
const glm::vec3 kFallbackNormal(0.0f, 1.0f, 0.0f);

// A w of 0 leaves the matrix's translation out. The result is not normalised again, so scaling in
// the matrix changes its length.
glm::vec3 TransformDirection(const glm::mat4& transform, const glm::vec3& d) {
    return glm::vec3(transform * glm::vec4(d, 0.0f));
}

// An attribute array goes to the GPU only with one element per position.
template <typename T>
bool MatchesPositions(const std::vector<T>& attribute, size_t positionCount) {
    return attribute.size() == positionCount;
}

// The array when it has one element per position, else empty.
template <typename T>
std::vector<T> ConsistentOrEmpty(const std::vector<T>& attribute, size_t positionCount) {
    return MatchesPositions(attribute, positionCount) ? attribute : std::vector<T>();
}

// The entry's vertex array must be bound, as the calls record their state in it. Data with a wrong
// count is refused: 4 colours for 6 positions would let a draw read past the buffer. Refused or
// empty data also switches off an array enabled by an earlier upload, so that old values are not
// drawn with new positions.
template <typename T>
void UploadAttribute(const std::vector<T>& data, GLuint location, GLint componentCount, GLuint& buffer,
                     size_t positionCount, uint64_t entryId, const char* what) {
    if (!data.empty() && MatchesPositions(data, positionCount)) {
        if (buffer == 0) {
            glGenBuffers(1, &buffer);
        }
        // The bind must come before glVertexAttribPointer, which ties the location to the buffer
        // bound at that moment.
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(T)), data.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(location);
        // Stride 0 means tightly packed, so T has to be exactly componentCount floats.
        glVertexAttribPointer(location, componentCount, GL_FLOAT, GL_FALSE, 0, nullptr);
        return;
    }
    if (!data.empty()) {
        LOG_WARNING("Mesh entry %llu has %zu %s for %zu positions, not uploaded",
                    static_cast<unsigned long long>(entryId), data.size(), what, positionCount);
    }
    // A buffer exists only if an earlier upload enabled this location; without one there is
    // nothing to disable.
    if (buffer != 0) {
        glDisableVertexAttribArray(location);
    }
}

}  // namespace

size_t MeshEntry::PositionHash::operator()(const glm::vec3& p) const noexcept {
    // -0 and +0 compare equal, so they must hash alike.
    size_t hash = 0;
    for (int i = 0; i < 3; ++i) {
        float value = p[i] == 0.0f ? 0.0f : p[i];
        uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        // Multiplying before each xor makes the order of the coordinates count, so (1,2,3) and
        // (3,2,1) do not collide just by holding the same numbers.
        hash = hash * 1000003u ^ bits;
    }
    return hash;
}

MeshEntry::MeshEntry() : m_id(g_nextMeshEntryId.fetch_add(1)) {}

// Deletes GL objects, so an entry that has been initialised must be destroyed where its GL context
// is current. One that was never initialised makes no GL call here.
MeshEntry::~MeshEntry() {
    ReleaseGfx();
}

// To be called after the arrays have been changed. The two flags make the next draw upload and the
// next GetTopology continue, while the generation lets the triangle tree and the adjacency see
// that their cached results are old.
void MeshEntry::MarkChanged() {
    // The upload waits for the next draw on the GL thread: builders run on
    // other threads.
    m_gpuDirty.store(true);
    m_topologyDirty.store(true);
    m_geometryGeneration.fetch_add(1);
    GeometryEpoch::Bump();
}

// The lock is held while building, so a second caller waits and then shares the result. build must
// not call this function on the same entry, which would lock the mutex twice. A tree handed out
// earlier stays valid for its holder after it is replaced here.
std::shared_ptr<const TriangleBvh> MeshEntry::GetOrBuildTriangleBvh(const TriangleBvhBuilder& build) {
    std::lock_guard<std::mutex> lock(m_bvhMutex);
    // Read before building: a change during the build leaves the result stale.
    const uint64_t generation = m_geometryGeneration.load();
    if (!m_bvh || m_bvhGeneration != generation) {
        m_bvh = build(*this);
        m_bvhGeneration = generation;
    }
    return m_bvh;
}

// Cached by geometry generation in the same way as the triangle tree, but under a mutex of its
// own, so the two do not wait for each other.
std::shared_ptr<const MeshAdjacency> MeshEntry::GetAdjacency() {
    std::lock_guard<std::mutex> lock(m_adjacencyMutex);
    const uint64_t generation = m_geometryGeneration.load();
    if (m_adjacency && m_adjacencyGeneration == generation) {
        return m_adjacency;
    }
    // Welded on its own (the topology's welding state belongs to GetTopology's
    // single caller): each position stands for the lowest index holding it.
    auto adjacency = std::make_shared<MeshAdjacency>();
    std::unordered_map<glm::vec3, uint32_t, PositionHash> lowest;
    lowest.reserve(m_positions.size());
    for (size_t i = 0; i < m_positions.size(); ++i) {
        // emplace keeps the first value for a key and i rises, so the lowest index stays. If
        // positions 0 and 3 are equal, 3 is welded to 0.
        lowest.emplace(m_positions[i], static_cast<uint32_t>(i));
    }
    auto weld = [&](uint32_t index) {
        auto found = lowest.find(m_positions[index]);
        // A position holding a NaN is not equal even to itself and is not found; it then stands
        // for itself.
        return found != lowest.end() ? found->second : index;
    };
    // Leftover indices that make no whole triangle are ignored: 8 indices give 2 faces.
    const size_t faceCount = m_indices.size() / 3;
    // Sized before the loop so that a face skipped for a bad index keeps an empty slot and later
    // faces keep their numbers.
    adjacency->faceEdges.resize(faceCount);
    for (size_t face = 0; face < faceCount; ++face) {
        const uint32_t* corners = &m_indices[face * 3];
        if (corners[0] >= m_positions.size() || corners[1] >= m_positions.size() ||
            corners[2] >= m_positions.size()) {
            continue;
        }
        const uint32_t a = weld(corners[0]);
        const uint32_t b = weld(corners[1]);
        const uint32_t c = weld(corners[2]);
        std::vector<MeshEdge>& edges = adjacency->faceEdges[face];
        edges = {MeshEdge(a, b), MeshEdge(b, c), MeshEdge(a, c)};
        for (const MeshEdge& edge : edges) {
            std::vector<uint32_t>& faces = adjacency->edgeFaces[edge];
            // Faces are visited in rising order, so a repeat can only be the last one in the list.
            // Corners welded to (5,5,7) give the edge 5-7 twice, and the face is entered once.
            if (faces.empty() || faces.back() != face) {  // a degenerate face repeats an edge
                faces.push_back(static_cast<uint32_t>(face));
            }
        }
    }
    m_adjacency = std::move(adjacency);
    // The generation read before building is stored, so a change made meanwhile causes a rebuild
    // at the next call.
    m_adjacencyGeneration = generation;
    return m_adjacency;
}

// Appends to what the entry holds and does not replace it, so several meshes can be gathered in
// one entry. The material index is the exception: the last mesh copied sets it. Only a null mesh
// returns false.
bool MeshEntry::CopyFromAssimpMesh(const aiMesh* mesh) {
    if (mesh == nullptr) {
        LOG_ERROR("Failed to copy mesh entry, the mesh is null");
        return false;
    }
    // Vertices already held. The mesh numbers its own from 0, so with a base of 4 its index 2
    // becomes 6.
    const size_t base = m_positions.size();
    m_materialIndex = static_cast<int32_t>(mesh->mMaterialIndex);
    LOG_VERBOSE("Mesh has %d faces", static_cast<int>(mesh->mNumFaces));
    LOG_VERBOSE("Mesh has %d vertices", static_cast<int>(mesh->mNumVertices));

    size_t added = 0;
    if (mesh->HasPositions() && mesh->mNumVertices > 0) {
        LOG_VERBOSE("Mesh has positions");
        added = mesh->mNumVertices;
        // The first vertices start the box afresh; later ones extend it.
        if (base == 0) {
            m_aabb.Reset();
        }
        m_positions.reserve(base + added);
        for (size_t i = 0; i < added; ++i) {
            const aiVector3D& v = mesh->mVertices[i];
            glm::vec3 p(v.x, v.y, v.z);
            m_positions.push_back(p);
            m_aabb.AddPoint(p);
        }
    }

    // Other builders may leave an entry without texture coordinates. The gap is filled first so
    // that new values line up with their vertices: with 4 bare positions and 3 new ones, 4
    // defaults come before the 3 added here.
    if (m_texCoords.size() < base) {
        m_texCoords.resize(base, kDefaultTexCoord);
    }
    if (mesh->HasTextureCoords(0) && added > 0) {
        LOG_VERBOSE("Mesh has tex coords");
        for (size_t i = 0; i < added; ++i) {
            m_texCoords.emplace_back(mesh->mTextureCoords[0][i].x, mesh->mTextureCoords[0][i].y);
        }
    } else {
        m_texCoords.resize(m_texCoords.size() + added, kDefaultTexCoord);
    }

    if (m_colors.size() < base) {
        m_colors.resize(base, kDefaultColor);
    }
    // Taken after the filling above, so only colours added by this call are converted below. The
    // conversion must not be applied twice to the same colour.
    const size_t firstNewColor = m_colors.size();
    if (mesh->HasVertexColors(0) && added > 0) {
        LOG_VERBOSE("Mesh has vertex colors");
        for (size_t i = 0; i < added; ++i) {
            const aiColor4D& c = mesh->mColors[0][i];
            m_colors.emplace_back(c.r, c.g, c.b, c.a);
        }
    } else {
        m_colors.resize(m_colors.size() + added, kDefaultColor);
    }
    // Model colours are sRGB; earlier colours were converted when they came.
    for (size_t i = firstNewColor; i < m_colors.size(); ++i) {
        glm::vec4& c = m_colors[i];
        c = glm::vec4(SrgbToLinear(c.r), SrgbToLinear(c.g), SrgbToLinear(c.b), c.a);
    }

    // Normals are not filled up for meshes that lack them. The array then no longer matches the
    // positions, and UploadAttribute leaves it out.
    if (mesh->HasNormals() && added > 0) {
        LOG_VERBOSE("Mesh has normals");
        for (size_t i = 0; i < added; ++i) {
            const aiVector3D& n = mesh->mNormals[i];
            m_normals.emplace_back(n.x, n.y, n.z);
        }
    }

    if (mesh->HasFaces()) {
        LOG_VERBOSE("Mesh has faces");
        unsigned leftOut = 0;
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            // Face indices count from this mesh's first vertex, so they are compared with added
            // and not with base + added. A mesh without positions has added at 0 and loses all its
            // faces.
            const aiFace& face = mesh->mFaces[f];
            // Points and lines have no triangle; the importer splits polygons.
            if (face.mNumIndices < 3 || face.mIndices == nullptr || face.mIndices[0] >= added ||
                face.mIndices[1] >= added || face.mIndices[2] >= added) {
                ++leftOut;
                continue;
            }
            for (int corner = 0; corner < 3; ++corner) {
                m_indices.push_back(static_cast<uint32_t>(face.mIndices[corner] + base));
            }
        }
        if (leftOut > 0) {
            LOG_WARNING("Mesh entry %llu left out %u faces that are no triangles of its vertices",
                        static_cast<unsigned long long>(m_id), leftOut);
        }
    }

    MarkChanged();
    LOG_VERBOSE("Finished copying mesh from assimp mesh entry");
    return true;
}

// The arrays are checked in full before any member is touched, so a refused call leaves the entry
// as it was. Empty normals, texture coordinates or colours mean "not given"; otherwise they must
// have one element per position.
bool MeshEntry::CopyFromIndexedMeshArray(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                         const std::vector<glm::vec3>& normals,
                                         const std::vector<glm::vec2>& texCoords,
                                         const std::vector<glm::vec4>& colors, const glm::mat4& transform) {
    const size_t count = positions.size();
    if ((!normals.empty() && normals.size() != count) || (!texCoords.empty() && texCoords.size() != count) ||
        (!colors.empty() && colors.size() != count)) {
        LOG_ERROR("Invalid mesh arrays, %zu normals, %zu texture coordinates and %zu colors for %zu positions",
                  normals.size(), texCoords.size(), colors.size(), count);
        return false;
    }
    for (uint32_t index : indices) {
        if (index >= count) {
            LOG_ERROR("Invalid mesh arrays, index %u for %zu positions", index, count);
            return false;
        }
    }
    // Indices are stored as base + index in 32 bits, so the sum of both vertex counts is limited
    // here, and the cast at the end of the function loses nothing.
    if (m_positions.size() + count > UINT32_MAX) {
        LOG_ERROR("Invalid mesh arrays, %zu positions are more than 32-bit indices reach", m_positions.size() + count);
        return false;
    }

    LOG_VERBOSE("Mesh has %d faces", static_cast<int>(indices.size() / 3));
    LOG_VERBOSE("Mesh has %d vertices", static_cast<int>(count));
    const size_t base = m_positions.size();

    if (base == 0) {
        m_aabb.Reset();
    }
    // positions must not be this entry's own array, as growing the member would move the storage
    // being read. CopyFromMeshEntry passes copies for that reason.
    m_positions.reserve(base + count);
    for (const glm::vec3& position : positions) {
        glm::vec3 p = TransformPoint(transform, position);
        m_positions.push_back(p);
        m_aabb.AddPoint(p);
    }

    // An entry without texture coordinates (or colours) stays without when
    // none are given; one that has them, or gets them now, holds one per
    // vertex.
    if (texCoords.empty()) {
        if (!m_texCoords.empty()) {
            m_texCoords.resize(base + count, kDefaultTexCoord);
        }
    } else {
        // Brings the array to exactly base elements before appending. With 4 earlier vertices
        // without coordinates, the new ones start at element 4, beside their positions.
        m_texCoords.resize(base, kDefaultTexCoord);
        m_texCoords.insert(m_texCoords.end(), texCoords.begin(), texCoords.end());
    }
    if (colors.empty()) {
        if (!m_colors.empty()) {
            m_colors.resize(base + count, kDefaultColor);
        }
    } else {
        // The colours are stored as given, without the sRGB conversion CopyFromAssimpMesh applies,
        // so callers pass linear values.
        m_colors.resize(base, kDefaultColor);
        m_colors.insert(m_colors.end(), colors.begin(), colors.end());
    }

    // When no normals are given none are added, so the array can fall behind the positions and is
    // then left out at upload.
    for (const glm::vec3& normal : normals) {
        m_normals.push_back(TransformDirection(transform, normal));
    }
    m_indices.reserve(m_indices.size() + indices.size());
    for (uint32_t index : indices) {
        m_indices.push_back(static_cast<uint32_t>(index + base));
    }

    MarkChanged();
    LOG_VERBOSE("Finished copying mesh from raw mesh arrays");
    return true;
}

bool MeshEntry::CopyFromIndexedMeshArray(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                         const std::vector<glm::vec3>& normals,
                                         const std::vector<glm::vec2>& texCoords, const glm::mat4& transform) {
    return CopyFromIndexedMeshArray(indices, positions, normals, texCoords, {}, transform);
}

bool MeshEntry::CopyFromIndexedMeshArray(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                         const std::vector<glm::vec3>& normals, const glm::mat4& transform) {
    return CopyFromIndexedMeshArray(indices, positions, normals, {}, {}, transform);
}

// Copies geometry only; this entry keeps its own material index. An attribute dropped for a wrong
// count is handled as one that was not given.
bool MeshEntry::CopyFromMeshEntry(const std::shared_ptr<MeshEntry>& other, const glm::mat4& transform) {
    if (!other) {
        LOG_ERROR("Failed to copy mesh entry, the other entry is null");
        return false;
    }
    // Copies first: other may be this entry. Attributes that do not hold one
    // element per position are not taken.
    const size_t count = other->m_positions.size();
    std::vector<uint32_t> indices = other->m_indices;
    std::vector<glm::vec3> positions = other->m_positions;
    bool ok = CopyFromIndexedMeshArray(indices, positions, ConsistentOrEmpty(other->m_normals, count),
                                       ConsistentOrEmpty(other->m_texCoords, count),
                                       ConsistentOrEmpty(other->m_colors, count), transform);
    if (ok) {
        LOG_VERBOSE("Finished copying mesh from other mesh entry");
    }
    return ok;
}

// Copies the chosen triangles and just the vertices they use, numbered anew. The set has no fixed
// order, so the order of triangles and vertices in the result must not be relied on. Everything is
// gathered in local arrays first, so other may be this entry.
bool MeshEntry::CopyFromPartialMeshEntry(const std::shared_ptr<MeshEntry>& other,
                                         const std::unordered_set<uint32_t>& triangles, const glm::mat4& transform) {
    if (!other) {
        LOG_ERROR("Failed to copy partial mesh entry, the other entry is null");
        return false;
    }
    const std::vector<uint32_t>& sourceIndices = other->m_indices;
    const size_t sourceCount = other->m_positions.size();
    const size_t triangleCount = sourceIndices.size() / 3;
    for (uint32_t triangle : triangles) {
        if (triangle >= triangleCount) {
            LOG_ERROR("Failed to copy partial mesh entry, triangle %u of %zu", triangle, triangleCount);
            return false;
        }
    }
    // An attribute is read by the source vertex index below, so one with fewer elements than
    // positions must not be used at all.
    const bool withNormals = !other->m_normals.empty() && MatchesPositions(other->m_normals, sourceCount);
    const bool withTexCoords = !other->m_texCoords.empty() && MatchesPositions(other->m_texCoords, sourceCount);
    const bool withColors = !other->m_colors.empty() && MatchesPositions(other->m_colors, sourceCount);

    std::unordered_map<uint32_t, uint32_t> newIndexOf;
    std::vector<uint32_t> indices;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> texCoords;
    std::vector<glm::vec4> colors;
    indices.reserve(triangles.size() * 3);
    for (uint32_t triangle : triangles) {
        for (size_t corner = 0; corner < 3; ++corner) {
            // size_t{3} widens the product, so a large triangle number does not wrap at 32 bits
            // where size_t is wider.
            uint32_t source = sourceIndices[triangle * size_t{3} + corner];
            // The size before the push is the index the vertex will get. Triangle (7,2,9) becomes
            // (0,1,2), and a following (9,2,4) becomes (2,1,3), because 9 and 2 are found and only
            // 4 is added.
            auto [found, inserted] = newIndexOf.emplace(source, static_cast<uint32_t>(positions.size()));
            if (inserted) {
                positions.push_back(other->m_positions[source]);
                if (withNormals) {
                    normals.push_back(other->m_normals[source]);
                }
                if (withTexCoords) {
                    texCoords.push_back(other->m_texCoords[source]);
                }
                if (withColors) {
                    colors.push_back(other->m_colors[source]);
                }
            }
            indices.push_back(found->second);
        }
    }
    return CopyFromIndexedMeshArray(indices, positions, normals, texCoords, colors, transform);
}

bool MeshEntry::CopyFromPartialMeshEntry(const std::shared_ptr<MeshEntry>& other,
                                         const std::unordered_set<uint32_t>& triangles, const glm::mat4& transform,
                                         const glm::vec4& color) {
    if (!CopyFromPartialMeshEntry(other, triangles, transform)) {
        return false;
    }
    // Repaints every colour the entry holds, those of earlier vertices included.
    // CopyFromMeshEntryFaces is the variant that leaves earlier colours alone.
    for (glm::vec4& c : m_colors) {
        c = color;
    }
    return true;
}

bool MeshEntry::CopyFromMeshEntryFaces(const std::shared_ptr<MeshEntry>& other,
                                       const std::unordered_set<uint32_t>& faces, const glm::mat4& transform,
                                       const glm::vec4& color) {
    // Taken before the copy, so that the new vertices can be told from the earlier ones
    // afterwards.
    const size_t firstVertex = m_positions.size();
    if (!CopyFromPartialMeshEntry(other, faces, transform)) {
        return false;
    }
    // The resize gives a colour to vertices that have none, and the fill then overwrites colours
    // that came with the source. If the entry ends the copy without any colours, the earlier
    // vertices receive this colour as well.
    m_colors.resize(m_positions.size(), color);
    std::fill(m_colors.begin() + static_cast<std::ptrdiff_t>(firstVertex), m_colors.end(), color);
    // Marked a second time because the colours were written after the copy had marked the entry,
    // and a draw in between may already have uploaded the earlier ones.
    MarkChanged();
    return true;
}

// Call it after the new positions and indices are in place. It adds one normal for each vertex
// from firstVertex on, the average over the triangles from firstIndex on. Each triangle's normal
// is scaled to length 1 before summing, so large and small triangles weigh the same.
void MeshEntry::AppendVertexNormals(size_t firstIndex, size_t firstVertex) {
    std::vector<glm::vec3> sums(m_positions.size() - firstVertex, glm::vec3(0.0f));
    for (size_t k = firstIndex; k + 2 < m_indices.size(); k += 3) {
        const uint32_t corners[3] = {m_indices[k], m_indices[k + 1], m_indices[k + 2]};
        const glm::vec3& p0 = m_positions[corners[0]];
        glm::vec3 normal = glm::cross(m_positions[corners[1]] - p0, m_positions[corners[2]] - p0);
        float length = glm::length(normal);
        // Written as a negation so that a NaN length is skipped too; dividing by either would
        // spoil the sums of all three corners.
        if (!(length > 0.0f)) {
            continue;
        }
        normal /= length;
        for (uint32_t corner : corners) {
            // Welding can make a new triangle use earlier vertices. Those already had their turn,
            // and their normals stay as they are.
            if (corner >= firstVertex) {
                sums[corner - firstVertex] += normal;
            }
        }
    }
    for (const glm::vec3& sum : sums) {
        float length = glm::length(sum);
        // The sum is zero for a vertex in no usable triangle, or when opposite normals cancel out;
        // the fallback avoids a division by zero.
        m_normals.push_back(length > 0.0f ? sum / length : kFallbackNormal);
    }
}

bool MeshEntry::CopyFromOrderedVertexLoop(const std::vector<glm::vec3>& loop, const glm::mat4& transform,
                                          const glm::vec4& color) {
    if (loop.size() < 3) {
        LOG_ERROR("Invalid ordered vertex loop, needs to contain at least 3 vertices");
        return false;
    }
    const size_t base = m_positions.size();
    // Noted before anything is added, so that the normals are computed from the new triangles
    // only.
    const size_t firstIndex = m_indices.size();
    const auto b = static_cast<uint32_t>(base);
    // A fan around the first vertex: n vertices give n - 2 triangles. Four vertices on an empty
    // entry give (0,2,1) and (0,3,2), which turn against the order of the loop, so the normals of
    // a loop that runs counter-clockwise point away from the viewer. The shape is filled correctly
    // only if the first vertex sees all the others, as in a convex loop.
    for (uint32_t i = 1; i + 1 < loop.size(); ++i) {
        m_indices.insert(m_indices.end(), {b, b + i + 1, b + i});
    }
    for (const glm::vec3& vertex : loop) {
        glm::vec3 p = TransformPoint(transform, vertex);
        m_positions.push_back(p);
        m_aabb.AddPoint(p);
    }
    AppendVertexNormals(firstIndex, base);
    // Earlier vertices that have no colour yet get this one too; existing colours are kept.
    m_colors.resize(m_positions.size(), color);
    MarkChanged();
    return true;
}

// Adds positions and colours but no indices. An entry built only this way is drawn in list order
// by glDrawArrays, with the caller's draw mode deciding what the points form.
bool MeshEntry::CopyFromVertexList(const std::vector<glm::vec3>& vertices, const glm::mat4& transform,
                                   const glm::vec4& color) {
    if (vertices.size() < 2) {
        LOG_ERROR("Invalid vertex list, needs to contain at least 2 vertices");
        return false;
    }
    for (const glm::vec3& vertex : vertices) {
        glm::vec3 p = TransformPoint(transform, vertex);
        m_positions.push_back(p);
        m_aabb.AddPoint(p);
    }
    m_colors.resize(m_positions.size(), color);
    MarkChanged();
    return true;
}

// Takes three vertices per triangle and stores each distinct position once. Two triangles sharing
// an edge arrive as 6 vertices and leave 4 positions and 6 indices. Positions are compared after
// the transform and must be exactly equal; there is no tolerance.
bool MeshEntry::CopyFromRawMeshArray(const std::vector<glm::vec3>& vertices, const glm::mat4& transform) {
    if (vertices.size() % 3 != 0) {
        LOG_ERROR("Invalid mesh vertex length, needs to be a multiple of 3");
        return false;
    }
    const size_t base = m_positions.size();
    const size_t firstIndex = m_indices.size();
    for (const glm::vec3& vertex : vertices) {
        glm::vec3 p = TransformPoint(transform, vertex);
        // Every position held so far takes part in the welding.
        while (m_weldedPositionCount < m_positions.size()) {
            m_lowestIndexOfPosition.emplace(m_positions[m_weldedPositionCount],
                                            static_cast<uint32_t>(m_weldedPositionCount));
            ++m_weldedPositionCount;
        }
        // A position pushed in one round enters the map at the start of the next, so a repeated
        // vertex is found from then on.
        auto found = m_lowestIndexOfPosition.find(p);
        if (found != m_lowestIndexOfPosition.end()) {
            m_indices.push_back(found->second);
        } else {
            m_indices.push_back(static_cast<uint32_t>(m_positions.size()));
            m_positions.push_back(p);
        }
        if (m_indices.size() == 1) {
            m_aabb.Reset();
        }
        m_aabb.AddPoint(p);
    }
    // Only positions added by this call get a normal; a vertex welded to an earlier one keeps that
    // one's normal.
    AppendVertexNormals(firstIndex, base);
    MarkChanged();
    return true;
}

// index must name a held position. The map is first brought up to date with positions added since
// the last call, and emplace keeps the first index, so the lowest stays. This relies on positions
// only being appended: changing one in place would leave a stale key.
uint32_t MeshEntry::Weld(uint32_t index) {
    while (m_weldedPositionCount < m_positions.size()) {
        m_lowestIndexOfPosition.emplace(m_positions[m_weldedPositionCount],
                                        static_cast<uint32_t>(m_weldedPositionCount));
        ++m_weldedPositionCount;
    }
    auto found = m_lowestIndexOfPosition.find(m_positions[index]);
    return found != m_lowestIndexOfPosition.end() ? found->second : index;
}

// Extends the stored topology by the triangles added since the last call instead of rebuilding it.
// The returned reference is to the member itself, which a later call may change, so it is meant
// for one caller at a time.
const MeshTopology& MeshEntry::GetTopology() {
    if (!m_topologyDirty.load()) {
        return m_topology;
    }
    // Cleared before the arrays are read, so that a change marked during the work is picked up by
    // the next call.
    m_topologyDirty.store(false);
    MeshTopology& topology = m_topology;
    m_weldedIndices.reserve(m_indices.size());
    // Whole triangles only, and only those that name held positions.
    size_t k = topology.processedIndexCount;
    // Goes on where the last call stopped. With 6 indices processed and 11 held, it handles 6 to 8
    // and stops at 9; the last two wait until a third arrives.
    for (; k + 2 < m_indices.size(); k += 3) {
        const auto triangle = static_cast<uint32_t>(k / 3);
        uint32_t welded[3] = {};
        bool valid = true;
        for (size_t corner = 0; corner < 3; ++corner) {
            uint32_t index = m_indices[k + corner];
            // Such a triangle gets no topology, but it is counted as processed and keeps its
            // number, so later triangles still match their place in m_indices.
            if (index >= m_positions.size()) {
                valid = false;
                break;
            }
            welded[corner] = Weld(index);
        }
        if (!valid) {
            // Keeps one welded index per processed index.
            m_weldedIndices.insert(m_weldedIndices.end(), {m_indices[k], m_indices[k + 1], m_indices[k + 2]});
            continue;
        }
        m_weldedIndices.insert(m_weldedIndices.end(), {welded[0], welded[1], welded[2]});
        for (uint32_t vertex : welded) {
            topology.vertexTriangles[vertex].insert(triangle);
        }
        const MeshEdge e0(welded[0], welded[1]);
        const MeshEdge e1(welded[1], welded[2]);
        const MeshEdge e2(welded[0], welded[2]);
        // Each corner receives the two edges that meet in it: corner 0 lies on e0 and e2, corner 1
        // on e0 and e1, corner 2 on e1 and e2.
        topology.vertexEdges[welded[0]].insert({e0, e2});
        topology.vertexEdges[welded[1]].insert({e0, e1});
        topology.vertexEdges[welded[2]].insert({e1, e2});
        topology.triangleEdges[triangle].insert({e0, e1, e2});
        for (const MeshEdge& edge : {e0, e1, e2}) {
            topology.edgeTriangles[edge].insert(triangle);
        }
    }
    // k is a multiple of 3 here, so the next call starts at a triangle boundary.
    topology.processedIndexCount = static_cast<uint32_t>(k);
    return m_topology;
}

// Needs a current GL context. The vertex array is made once, so repeated calls only upload what
// has changed.
bool MeshEntry::InitGfx() {
    if (!m_vaoCreated.load()) {
        glGenVertexArrays(1, &m_vao);
        m_vaoCreated.store(true);
    }
    return UpdateGfx();
}

bool MeshEntry::UpdateGfx() {
    // Held-back uploads count as success. The dirty flag is left set, so the data goes up at the
    // first call after uploads are enabled again.
    if (!m_uploadEnabled.load()) {
        return true;
    }
    if (!m_vaoCreated.load()) {
        LOG_ERROR("Mesh Entry Gfx is not yet initialized, call InitGfx first");
        return false;
    }
    // Cleared before reading the arrays: a change made meanwhile is uploaded
    // by the next call.
    if (!m_gpuDirty.exchange(false)) {
        return true;
    }
    // Bound first, because the attribute settings and the index buffer binding below are recorded
    // in the bound vertex array.
    glBindVertexArray(m_vao);
    LOG_VERBOSE("mesh entry VAO %d", static_cast<int>(m_vao));
    const size_t positionCount = m_positions.size();
    // The locations 0, 1, 2 and 4 have to agree with the inputs of the shaders that draw the
    // entry; 3 is not fed here.
    UploadAttribute(m_positions, 0, 3, m_positionBuffer, positionCount, m_id, "positions");
    UploadAttribute(m_texCoords, 1, 2, m_texCoordBuffer, positionCount, m_id, "texture coordinates");
    UploadAttribute(m_normals, 2, 3, m_normalBuffer, positionCount, m_id, "normals");
    UploadAttribute(m_colors, 4, 4, m_colorBuffer, positionCount, m_id, "colors");
    m_uploadedVertexCount = m_positionBuffer != 0 ? positionCount : 0;
    if (!m_indices.empty()) {
        if (m_indexBuffer == 0) {
            glGenBuffers(1, &m_indexBuffer);
        }
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, m_indexBuffer);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(m_indices.size() * sizeof(uint32_t)),
                     m_indices.data(), GL_STATIC_DRAW);
        // The uploaded counts are kept apart from the array sizes because Render draws by what the
        // buffers hold.
        m_uploadedIndexCount = m_indices.size();
    }
    // The vertex array is released first, so it keeps its index buffer binding. The
    // GL_ARRAY_BUFFER binding is not part of it and is reset separately.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    LOG_VERBOSE("Finished updating mesh entry gpu data");
    return true;
}

bool MeshEntry::Render(int drawMode) {
    // An entry that never went through InitGfx, such as one added late, gets its vertex array
    // here. After the upload in this branch the dirty flag is clear, so the UpdateGfx call below
    // normally returns at once.
    if (!m_vaoCreated.load()) {
        glGenVertexArrays(1, &m_vao);
        m_vaoCreated.store(true);
        if (!UpdateGfx()) {
            LOG_ERROR("Mesh Entry Gfx is not yet initialized, call InitGfx first");
            return false;
        }
    }
    UpdateGfx();
    // What is on the GPU is drawn: arrays changed since, with uploads held
    // back, may be longer than the buffers.
    glBindVertexArray(m_vao);
    // Without uploaded indices the vertices are drawn in their stored order.
    if (m_uploadedIndexCount == 0) {
        glDrawArrays(static_cast<GLenum>(drawMode), 0, static_cast<GLsizei>(m_uploadedVertexCount));
    } else {
        glDrawElements(static_cast<GLenum>(drawMode), static_cast<GLsizei>(m_uploadedIndexCount), GL_UNSIGNED_INT,
                       nullptr);
    }
    glBindVertexArray(0);
    return true;
}

// Must run with the GL context current if anything was created. Names are set to 0 after deletion,
// so a second call, for example from the destructor, does nothing more in GL.
void MeshEntry::ReleaseGfx() {
    for (GLuint* buffer : {&m_positionBuffer, &m_texCoordBuffer, &m_normalBuffer, &m_indexBuffer, &m_colorBuffer}) {
        if (*buffer != 0) {
            glDeleteBuffers(1, buffer);
            *buffer = 0;
        }
    }
    if (m_vao != 0) {
        glDeleteVertexArrays(1, &m_vao);
        m_vao = 0;
    }
    m_uploadedVertexCount = 0;
    m_uploadedIndexCount = 0;
    m_vaoCreated.store(false);
    // The buffers are gone but the arrays are still held, so the entry is marked dirty and the
    // next InitGfx or Render uploads everything again.
    m_gpuDirty.store(true);
}

}  // namespace qv
