// sampleroom-generator: writes the sample room's models (OBJ with one shared
// material library) and its manifest, RoomInfo.json, into a folder; the build
// packs that folder into the room archive. The manifest is a session: the
// room's light and its room node with one model node per model, each model a
// media entry with the SHA-256 of its file.
#include <sampleroom/sampleroomlayout.h>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace qv::sampleroom;

struct Vec3 {
    float x, y, z;
};

Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
// Follows the right-hand rule: x cross y gives +z. AddQuad depends on this sign to tell the
// winding.
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// One OBJ model: quads split into two triangles each, wound counter-clockwise
// as seen from the side their normal points to.
class ObjModel {
public:
    // The material must be one of the newmtl names in kMaterials; nothing here checks it.
    ObjModel(std::string name, std::string material) : m_name(std::move(name)), m_material(std::move(material)) {}

    // The corners go round the quad in either direction.
    void AddQuad(std::array<Vec3, 4> corners, const Vec3& normal) {
        // The cross product of two edges points to the side from which the corners run
        // counter-clockwise; a negative dot product means that is the wrong side. The floor's
        // corners give (4,0,0) x (4,0,3) = (0,-12,0) against the normal (0,1,0), so they are
        // reversed. Swapping corners 1 and 3 turns the direction round but keeps the 0-2 diagonal
        // along which the quad is split.
        if (Dot(Cross(corners[1] - corners[0], corners[2] - corners[0]), normal) < 0.0f) {
            std::swap(corners[1], corners[3]);
        }
        const size_t base = m_vertices.size();
        for (const Vec3& corner : corners) {
            m_vertices.push_back(corner);
        }
        m_normals.push_back(normal);
        // OBJ indices start at 1 and run through the whole model. Taken after the push, the size
        // is already the index of the new normal, while base is the vertex count before this quad.
        // The second quad has base 4 and n 2, giving the triangles 5 6 7 and 5 7 8.
        const size_t n = m_normals.size();
        m_faces.push_back({base + 1, base + 2, base + 3, n});
        m_faces.push_back({base + 1, base + 3, base + 4, n});
    }

    // The six outward faces of a box.
    void AddBox(const Box& b) {
        // Each call only has to list its corners in order round the face, since AddQuad corrects
        // the direction from the normal. Quads share no vertices, so a box adds 24 vertices, 6
        // normals and 12 triangles.
        AddQuad({Vec3{b.minX, b.minY, b.minZ}, {b.maxX, b.minY, b.minZ}, {b.maxX, b.minY, b.maxZ}, {b.minX, b.minY, b.maxZ}},
                {0, -1, 0});
        AddQuad({Vec3{b.minX, b.maxY, b.minZ}, {b.maxX, b.maxY, b.minZ}, {b.maxX, b.maxY, b.maxZ}, {b.minX, b.maxY, b.maxZ}},
                {0, 1, 0});
        AddQuad({Vec3{b.minX, b.minY, b.minZ}, {b.maxX, b.minY, b.minZ}, {b.maxX, b.maxY, b.minZ}, {b.minX, b.maxY, b.minZ}},
                {0, 0, -1});
        AddQuad({Vec3{b.minX, b.minY, b.maxZ}, {b.maxX, b.minY, b.maxZ}, {b.maxX, b.maxY, b.maxZ}, {b.minX, b.maxY, b.maxZ}},
                {0, 0, 1});
        AddQuad({Vec3{b.minX, b.minY, b.minZ}, {b.minX, b.maxY, b.minZ}, {b.minX, b.maxY, b.maxZ}, {b.minX, b.minY, b.maxZ}},
                {-1, 0, 0});
        AddQuad({Vec3{b.maxX, b.minY, b.minZ}, {b.maxX, b.maxY, b.minZ}, {b.maxX, b.maxY, b.maxZ}, {b.maxX, b.minY, b.maxZ}},
                {1, 0, 0});
    }

    // The mtllib name must match the material file that main writes. The usemtl line comes before
    // the faces because it applies to those that follow it.
    std::string Text() const {
        std::ostringstream out;
        out << "# " << m_name << " of the sample room, metres\n";
        out << "mtllib SampleRoom.mtl\no " << m_name << "\n";
        for (const Vec3& v : m_vertices) {
            out << "v " << v.x << " " << v.y << " " << v.z << "\n";
        }
        for (const Vec3& n : m_normals) {
            out << "vn " << n.x << " " << n.y << " " << n.z << "\n";
        }
        out << "usemtl " << m_material << "\n";
        for (const Face& f : m_faces) {
            // The empty field between the slashes is the texture index, which these models do not
            // have. All three corners use the quad's one normal, which keeps the faces flat.
            out << "f " << f.a << "//" << f.n << " " << f.b << "//" << f.n << " " << f.c << "//" << f.n << "\n";
        }
        return out.str();
    }

private:
    struct Face {
        size_t a, b, c, n;
    };
    std::string m_name;
    std::string m_material;
    std::vector<Vec3> m_vertices;
    std::vector<Vec3> m_normals;
    std::vector<Face> m_faces;
};

// modelType: the session's "ObjectType", which gives the mesh its semantic
// plane flags (walls, floor and ceiling are what the planes queries find).
// Walls, floor and ceiling are not selectable: picking in the scene view
// takes the furniture.
struct RoomModel {
    ObjModel model;
    // Has to end in a four-character extension, because Manifest gets the node name by cutting off
    // the last four characters.
    std::string file;
    std::string modelType;
    bool selectable;
};

const char* kMaterials =
    "# Materials of the sample room\n"
    "newmtl Wall\nKd 0.82 0.80 0.76\nKa 0.2 0.2 0.2\nKs 0.05 0.05 0.05\nNs 10\n\n"
    "newmtl Floor\nKd 0.45 0.33 0.22\nKa 0.2 0.2 0.2\nKs 0.1 0.1 0.1\nNs 20\n\n"
    "newmtl Ceiling\nKd 0.93 0.93 0.93\nKa 0.2 0.2 0.2\nKs 0.0 0.0 0.0\nNs 1\n\n"
    "newmtl Wood\nKd 0.60 0.42 0.25\nKa 0.2 0.2 0.2\nKs 0.2 0.2 0.2\nNs 40\n\n"
    "newmtl Cabinet\nKd 0.30 0.42 0.55\nKa 0.2 0.2 0.2\nKs 0.1 0.1 0.1\nNs 20\n";

// The order of the models matters: a model's position selects its hash and its fixed ids in the
// manifest, so moving one changes the ids of others.
std::vector<RoomModel> BuildModels() {
    std::vector<RoomModel> models;
    // The returned reference points into the vector and is good only until the next add, which may
    // reallocate it. Each model is therefore filled completely before the next one is added.
    auto add = [&models](const char* name, const char* material, const char* modelType, bool selectable) -> ObjModel& {
        models.push_back({ObjModel(name, material), std::string(name) + ".obj", modelType, selectable});
        return models.back().model;
    };
    add("Floor", "Floor", "Floor", false)
        .AddQuad({Vec3{kMinX, kFloorY, kMinZ}, {kMaxX, kFloorY, kMinZ}, {kMaxX, kFloorY, kMaxZ}, {kMinX, kFloorY, kMaxZ}},
                 {0, 1, 0});
    add("Ceiling", "Ceiling", "Ceiling", false)
        .AddQuad({Vec3{kMinX, kCeilingY, kMinZ}, {kMaxX, kCeilingY, kMinZ}, {kMaxX, kCeilingY, kMaxZ},
                  {kMinX, kCeilingY, kMaxZ}},
                 {0, -1, 0});
    // Each wall faces into the room.
    add("WallNorth", "Wall", "Wall", false)
        .AddQuad({Vec3{kMinX, kFloorY, kMinZ}, {kMaxX, kFloorY, kMinZ}, {kMaxX, kCeilingY, kMinZ}, {kMinX, kCeilingY, kMinZ}},
                 {0, 0, 1});
    add("WallSouth", "Wall", "Wall", false)
        .AddQuad({Vec3{kMinX, kFloorY, kMaxZ}, {kMaxX, kFloorY, kMaxZ}, {kMaxX, kCeilingY, kMaxZ}, {kMinX, kCeilingY, kMaxZ}},
                 {0, 0, -1});
    add("WallWest", "Wall", "Wall", false)
        .AddQuad({Vec3{kMinX, kFloorY, kMinZ}, {kMinX, kCeilingY, kMinZ}, {kMinX, kCeilingY, kMaxZ}, {kMinX, kFloorY, kMaxZ}},
                 {1, 0, 0});
    add("WallEast", "Wall", "Wall", false)
        .AddQuad({Vec3{kMaxX, kFloorY, kMinZ}, {kMaxX, kCeilingY, kMinZ}, {kMaxX, kCeilingY, kMaxZ}, {kMaxX, kFloorY, kMaxZ}},
                 {-1, 0, 0});
    ObjModel& table = add("Table", "Wood", "Object", true);
    table.AddBox(kTableTop);
    // The legs end at the underside of the top, 0.75 - 0.04 = 0.71, so they meet it without
    // overlapping.
    const float legTop = kTableTop.minY;
    const float inset = 0.05f;
    // The loop values are the least corners of the legs, so the far ones also subtract the leg's
    // side. In x they are 0.45 and 1.5, in z -0.95 and -0.4, which leaves 0.05 to the table's edge
    // on every side.
    for (float x : {kTableTop.minX + inset, kTableTop.maxX - inset - kTableLegSide}) {
        for (float z : {kTableTop.minZ + inset, kTableTop.maxZ - inset - kTableLegSide}) {
            table.AddBox({x, kFloorY, z, x + kTableLegSide, legTop, z + kTableLegSide});
        }
    }
    add("Cabinet", "Cabinet", "Object", true).AddBox(kCabinet);
    return models;
}

// SHA-256 of text as 64 lower-case hexadecimal digits; empty when it fails.
std::string Sha256Hex(const std::string& text) {
    // The buffer fits the largest digest OpenSSL produces; length receives the 32 bytes SHA-256
    // uses.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return "";
    }
    std::string hex;
    // Two hexadecimal digits and the terminating null.
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// The ids the manifest gives its nodes and media: fixed, so that the archive
// is the same on every build. Loaded as a room, the nodes get fresh ids.
std::string FixedId(unsigned kind, size_t index) {
    // FixedId(1, 0) gives 5a3e0001-0000-4000-8000-000000000001: 36 characters, which fit with the
    // null. The index is raised by one, so numbering starts at 1.
    char text[48];
    std::snprintf(text, sizeof(text), "5a3e%04x-0000-4000-8000-%012zx", kind, index + 1);
    return text;
}
// The kinds must differ, or a medium and a node with the same index would get the same id.
constexpr unsigned kMediaIds = 1;
constexpr unsigned kNodeIds = 2;

// The stream's default of six significant digits hides float rounding, so 2.5 - 0.1 is written as
// 2.4.
std::string Number(float value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// hashes must run parallel to models, one entry each in the same order. Names and types go into
// the JSON unescaped, so they must not contain quotes or backslashes.
std::string Manifest(const std::vector<RoomModel>& models, const std::vector<std::string>& hashes) {
    std::string text =
        "{\n    \"ManifestType\": \"Session\",\n    \"Version\": 2,\n    \"Handedness\": \"Right\",\n"
        "    \"RootPath\": \"./\",\n    \"Media\": [\n";
    for (size_t i = 0; i < models.size(); ++i) {
        // The comma is left out after the last entry, since JSON does not allow a trailing one.
        text += "        {\"MediaID\": \"" + FixedId(kMediaIds, i) + "\", \"Path\": \"./" + models[i].file +
                "\", \"HashType\": \"SHA256\", \"Hash\": \"" + hashes[i] + "\"}" +
                (i + 1 < models.size() ? ",\n" : "\n");
    }
    text += "    ],\n    \"SceneGraph\": [\n";
    // Node indices 0 and 1 belong to the light and the room, which is why the model nodes below
    // start at i + 2.
    text += "        {\"NodeID\": \"" + FixedId(kNodeIds, 0) +
            "\", \"NodeType\": \"Light\", \"NodeName\": \"Room Light\", \"ObjectType\": \"Light\", \"Pos\": [0, " +
            Number(kLightY) +
            ", 0], \"Properties\": {\"LightType\": \"Point\", \"Color\": [1, 0.97, 0.9], \"Intensity\": 1, "
            "\"Range\": 8}},\n";
    text += "        {\"NodeID\": \"" + FixedId(kNodeIds, 1) + "\", \"NodeType\": \"Room\", \"NodeName\": \"" +
            kRoomNodeName + "\", \"ObjectType\": \"Room\", \"Children\": [\n";
    for (size_t i = 0; i < models.size(); ++i) {
        // "Floor.obj" becomes "Floor".
        const std::string name = models[i].file.substr(0, models[i].file.size() - 4);
        // MediaID repeats the id that the Media list gave the same i, which ties the node to its
        // file. Selectable is written only when it is false.
        text += "            {\"NodeID\": \"" + FixedId(kNodeIds, i + 2) +
                "\", \"NodeType\": \"Model\", \"NodeName\": \"" + name + "\", \"ObjectType\": \"" +
                models[i].modelType + "\", " +
                (models[i].selectable ? "" : "\"Selectable\": false, ") + "\"Properties\": {\"MediaID\": \"" +
                FixedId(kMediaIds, i) + "\"}}" + (i + 1 < models.size() ? ",\n" : "\n");
    }
    text += "        ]}\n    ]\n}\n";
    return text;
}

}  // namespace

// Returns 2 for wrong usage, 1 when a step failed and 0 on success. The output folder must already
// exist, as opening a file does not create it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: sampleroom-generator <output folder>\n";
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/";
    const std::vector<RoomModel> models = BuildModels();
    bool ok = true;
    std::vector<std::string> hashes;
    for (const RoomModel& model : models) {
        // The same string is hashed and written, and binary mode keeps line ends from being
        // translated, so the manifest's hash matches the bytes in the file.
        const std::string text = model.model.Text();
        hashes.push_back(Sha256Hex(text));
        std::ofstream file(folder + model.file, std::ios::binary);
        file << text;
        // One failure keeps ok false for the rest of the run, though the remaining files are still
        // attempted. An empty hash counts as a failure too.
        ok = ok && static_cast<bool>(file) && !hashes.back().empty();
    }
    std::ofstream materials(folder + "SampleRoom.mtl");
    materials << kMaterials;
    std::ofstream manifest(folder + "RoomInfo.json");
    manifest << Manifest(models, hashes);
    ok = ok && static_cast<bool>(materials) && static_cast<bool>(manifest);
    if (!ok) {
        std::cerr << "sampleroom-generator: could not write into " << folder << "\n";
        return 1;
    }
    return 0;
}
