// Owning pointer for GObjects (g_object_unref on release) and a GLib source id removed on release.
#pragma once

#include <memory>
#include <utility>

#include <glib-object.h>

namespace platform_gtk
{

struct GObjectUnref
{
    void operator()(gpointer object) const noexcept
    {
        if (object != nullptr)
            g_object_unref(object);
    }
};

template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Adopts a reference the caller already owns (a "transfer full" result).
template <typename T> GObjectPtr<T> Adopt(T* object)
{
    return GObjectPtr<T>(object);
}

// A timeout or idle source: re-arming removes the old one first; the destructor removes it.
class SourceId
{
public:
    SourceId() = default;
    ~SourceId() { Remove(); }
    SourceId(const SourceId&) = delete;
    SourceId& operator=(const SourceId&) = delete;

    void Set(guint id)
    {
        Remove();
        id_ = id;
    }
    // For a callback that returns G_SOURCE_REMOVE: the source is gone already.
    void Forget() { id_ = 0; }
    void Remove()
    {
        if (id_ != 0)
            g_source_remove(std::exchange(id_, 0U));
    }
    [[nodiscard]] bool Active() const { return id_ != 0; }

private:
    guint id_ = 0;
};

} // namespace platform_gtk
