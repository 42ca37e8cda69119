// TexturePixelBudget: the calling thread's scope and its accounts.
#include <dorvalescene/resources/texturepixelbudget.h>

#include <algorithm>
#include <cstdio>

#include <dorvalescene/core/inputlimits.h>

namespace qv {

namespace {

// The calling thread's outermost scope, which holds the account; null: none.
thread_local TexturePixelBudget::Scope* t_budgetScope = nullptr;

}  // namespace

// The account lives in the outermost scope; an inner one changes nothing.
TexturePixelBudget::Scope::Scope(int64_t maxPixels)
    : m_maxPixels(std::max<int64_t>(0, maxPixels)), m_outer(t_budgetScope) {
    if (m_outer == nullptr) {
        t_budgetScope = this;
    }
}

TexturePixelBudget::Scope::~Scope() {
    if (m_outer == nullptr) {
        t_budgetScope = nullptr;
    }
}

bool TexturePixelBudget::Spend(int64_t pixels, std::string& outError) {
    outError.clear();
    Scope* scope = t_budgetScope;
    if (scope == nullptr) {
        return true;
    }
    const int64_t left = scope->m_maxPixels - scope->m_spentPixels;
    if (pixels > left) {
        char text[200];
        std::snprintf(text, sizeof(text), "its %lld pixels would pass %s (%lld) for one load, %lld are left",
                      static_cast<long long>(pixels), InputLimits::kMaxLoadTexturePixelsKey,
                      static_cast<long long>(scope->m_maxPixels), static_cast<long long>(left));
        outError = text;
        return false;
    }
    scope->m_spentPixels += pixels;
    return true;
}

void TexturePixelBudget::Refund(int64_t pixels) {
    if (Scope* scope = t_budgetScope) {
        scope->m_spentPixels = std::max<int64_t>(0, scope->m_spentPixels - pixels);
    }
}

int64_t TexturePixelBudget::GetLeftPixels() {
    const Scope* scope = t_budgetScope;
    return scope != nullptr ? scope->m_maxPixels - scope->m_spentPixels : -1;
}

}  // namespace qv
