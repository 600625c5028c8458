#pragma once
// Owners of GStreamer and GLib references: each handle drops its one reference when it goes.
// `adopt` takes a reference the caller owns (a "transfer full" return); `ref` takes a new one.
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <memory>
#include <utility>

namespace webrtc::gst {

template <typename T, void (*Free)(T*)> struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

template <typename T, void (*Free)(T*)> using Handle = std::unique_ptr<T, Deleter<T, Free>>;

inline void unref_object(GstObject* o) {
  gst_object_unref(o);
}
inline void unref_gobject(GObject* o) {
  g_object_unref(o);
}
inline void free_text(gchar* t) {
  g_free(t);
}
inline void free_error(GError* e) {
  g_error_free(e);
}
inline void free_sdp(GstSDPMessage* m) {
  gst_sdp_message_free(m);
}
inline void unref_array(GArray* a) {
  g_array_unref(a);
}

// Any GstObject subclass (elements, pads, buses, transceivers), by its own pointer type.
template <typename T> struct ObjectDeleter {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};
template <typename T> using Object = std::unique_ptr<T, ObjectDeleter<T>>;

template <typename T> Object<T> adopt(T* p) {
  return Object<T>(p);
}
template <typename T> Object<T> ref(T* p) {
  return Object<T>(p ? static_cast<T*>(gst_object_ref(p)) : nullptr);
}

using GObjectRef = Handle<GObject, unref_gobject>;
using Caps = Handle<GstCaps, gst_caps_unref>;
using Promise = Handle<GstPromise, gst_promise_unref>;
using Structure = Handle<GstStructure, gst_structure_free>;
using Sample = Handle<GstSample, gst_sample_unref>;
using Text = Handle<gchar, free_text>;
using Error = Handle<GError, free_error>;
using SdpMessage = Handle<GstSDPMessage, free_sdp>;
using Description = Handle<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
using Array = Handle<GArray, unref_array>;

// A mapped buffer, read-only; empty() when the map failed.
class MappedBuffer {
public:
  explicit MappedBuffer(GstBuffer* b) : buffer_(b) {
    mapped_ = b && gst_buffer_map(b, &map_, GST_MAP_READ);
  }
  ~MappedBuffer() {
    if (mapped_) gst_buffer_unmap(buffer_, &map_);
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  bool empty() const { return !mapped_; }
  const std::uint8_t* data() const { return map_.data; }
  std::size_t size() const { return mapped_ ? map_.size : 0; }

private:
  GstBuffer* buffer_;
  GstMapInfo map_{};
  bool mapped_ = false;
};

// The SDP text of a description; empty when it has none.
inline std::string sdp_text(const GstSDPMessage* sdp) {
  Text text(sdp ? gst_sdp_message_as_text(sdp) : nullptr);
  return text ? text.get() : "";
}

} // namespace webrtc::gst
