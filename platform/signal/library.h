// The Signal Protocol library's process-wide context (crypto through OpenSSL,
// a lock for the library's own shared state) and small owners of the
// library's reference-counted objects and buffers.
#pragma once

#include <signal/signal_protocol.h>

#include <memory>
#include <string>
#include <string_view>

namespace platform::signal {

// Made on first use and kept for the life of the process.
signal_context* GlobalContext();

template <class T>
struct Unref {
  void operator()(T* p) const {
    if (p) signal_type_unref(reinterpret_cast<signal_type_base*>(p));
  }
};
// Takes over one reference of a library object.
template <class T>
using Ref = std::shared_ptr<T>;
template <class T>
Ref<T> Adopt(T* p) {
  return Ref<T>(p, Unref<T>());
}
// Adds a reference and shares it.
template <class T>
Ref<T> Share(T* p) {
  if (p) signal_type_ref(reinterpret_cast<signal_type_base*>(p));
  return Adopt(p);
}

struct BufferFree {
  void operator()(signal_buffer* b) const { signal_buffer_bzero_free(b); }
};
using Buffer = std::unique_ptr<signal_buffer, BufferFree>;

// The bytes of a library buffer (empty for none).
std::string BufferBytes(const signal_buffer* b);
// A new library buffer holding `bytes`; null when memory runs out.
signal_buffer* NewBuffer(std::string_view bytes);

}  // namespace platform::signal
