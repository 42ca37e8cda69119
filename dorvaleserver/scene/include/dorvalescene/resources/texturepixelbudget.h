// TexturePixelBudget: the decoded texture pixels one load may add, spent on
// the load's thread as its textures decode.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// A load (a room, a session, a model a client names) opens a Scope on the
// thread it runs on with the bound ("MaxLoadTexturePixels"); every texture
// decoded on that thread until the scope ends takes its pixels from it, and
// one that would take more than is left is refused before it is decoded. A
// texture shared by name with one already loaded is not decoded and costs
// nothing. Outside any scope (the server's own gizmo textures, image
// targets) nothing is counted.
//
// Threads: a scope belongs to the thread that made it; scopes nest (a room
// load that hands a session over on its thread), the outermost one counting
// for all.
class TexturePixelBudget {
public:
    class Scope {
    public:
        // maxPixels at most are spent inside the scope (0 or less: none).
        explicit Scope(int64_t maxPixels);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class TexturePixelBudget;
        int64_t m_maxPixels;
        int64_t m_spentPixels = 0;
        Scope* m_outer;  // the scope this one is inside; null for the outermost
    };

    // Takes pixels from the calling thread's budget. False, with outError
    // naming the bound and what is left, when they are more than is left
    // (nothing taken then); true without a scope.
    static bool Spend(int64_t pixels, std::string& outError);
    // Gives back pixels spent for a texture that then did not decode.
    static void Refund(int64_t pixels);
    // What the calling thread's budget has left; -1 without a scope.
    static int64_t GetLeftPixels();
};

}  // namespace qv
