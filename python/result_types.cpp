// The result classes Hit and EdgeHit and the opaque PreparedQuery: made only by the binding, with
// read-only attributes that build a new str on every read.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "common/compact_json.h"
#include "common/error.h"
#include "common/unicode.h"
#include "core/payload_store.h"
#include "errors.h"
#include "exec/projection.h"
#include "types.h"

namespace varnoke::py {

namespace {

constexpr const char* kHitDoc =
    "A single result row from a query.\n"
    "\n"
    "Attributes:\n"
    "    slug (str): The node's key path, e.g. ``\"people/alice\"``.\n"
    "    payload (str | None): Raw JSON string of the node payload, or ``None``.\n"
    "        Parse with ``json.loads(hit.payload)``.";

constexpr const char* kEdgeHitDoc =
    "A resolved edge from a graph query or edge inspection call.\n"
    "\n"
    "Attributes:\n"
    "    from_slug (str | None): Slug of the source node.\n"
    "    to_slug (str | None): Slug of the target node.\n"
    "    edge_type (str | None): Human-readable edge type label, e.g. ``\"route_to\"``.\n"
    "    meta_json (str | None): Raw JSON string of edge metadata, or ``None``.\n"
    "        Parse with ``json.loads(hit.meta_json)``.";

constexpr const char* kPreparedQueryDoc =
    "A prepared (compiled) query \xe2\x80\x94 from :meth:`DB.prepare`, run with\n"
    ":meth:`DB.query_prepared`. Opaque; reuse for the same shape with new params.";

constexpr std::size_t kReprPayloadBytes = 80;

// Allocates an instance of `type` and constructs its C++ part in place with `init`.
template <class Object, class Init>
Ref new_instance(PyTypeObject* type, Init&& init) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref object = Ref::checked(alloc(type, 0));
  init(reinterpret_cast<Object*>(object.get()));
  return object;
}

// The classes cannot be subclassed, so each Object has one type and one free function, looked up
// once (hits are freed by the thousand).
template <class Object>
void destroy_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  static const auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  reinterpret_cast<Object*>(self)->~Object();
  free(self);
  Py_DECREF(type);
}

template <const char* Name>
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, (std::string("No constructor defined for ") + Name).c_str());
  return nullptr;
}

PyObject* optional_attr(const std::optional<std::string>& text) {
  return guarded([&] { return optional_str(text).release(); });
}

void append_optional_quoted(const std::optional<std::string>& text, std::string& out) {
  if (!text) {
    out += "None";
    return;
  }
  out += "Some(";
  unicode::append_debug_quoted(*text, out);
  out += ')';
}

// At most `limit` bytes of `text`, cut back to a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// ---- Hit ---------------------------------------------------------------------------------

PyObject* hit_slug(PyObject* self, void*) {
  return guarded([&] { return new_str(reinterpret_cast<HitObject*>(self)->slug).release(); });
}

// The stored bytes a hit keeps after its fields.
std::string_view inline_bytes(const HitObject* hit) {
  return {reinterpret_cast<const char*>(hit) + sizeof(HitObject), static_cast<std::size_t>(hit->ob_base.ob_size)};
}

// The hit with its payload in final form: a stored text is made compact on its first read.
HitObject& settled(PyObject* self) {
  auto* hit = reinterpret_cast<HitObject*>(self);
  if (hit->stored_payload) {
    try {
      if (hit->score_pending) {
        hit->payload = scored_row_text(inline_bytes(hit), hit->score);
      } else {
        hit->payload = hit->compact_payload
                           ? std::optional<std::string>(inline_bytes(hit))
                           : stored_payload_text(inline_bytes(hit), hit->packed_names.get(), hit->coded_names.get());
      }
    } catch (const DamagedPayload& damaged) {
      throw_damaged_payload_of("'" + hit->slug + "'", damaged.fault());
    }
    hit->stored_payload = false;
    hit->score_pending = false;
    hit->packed_names.reset();
    hit->coded_names.reset();
  }
  return *hit;
}

// A stored JSON text made compact where it lies, when its members need no parse: its compact text
// is never longer, and later reads then take it as it is.
void compact_in_place(HitObject* hit) {
  if (!hit->stored_payload || hit->compact_payload || hit->score_pending || hit->packed_names || hit->coded_names) {
    return;
  }
  // One thread-local: each costs a lookup in a shared library.
  struct Compacting {
    std::string text;
    CompactScratch scratch;
  };
  thread_local Compacting compacting;
  std::string& text = compacting.text;
  const std::string_view stored = inline_bytes(hit);
  if (!compact_json_text(stored, text, compacting.scratch) || text.size() > stored.size()) return;
  std::memcpy(reinterpret_cast<char*>(hit) + sizeof(HitObject), text.data(), text.size());
  hit->ob_base.ob_size = static_cast<Py_ssize_t>(text.size());
  hit->compact_payload = true;
}

PyObject* hit_payload(PyObject* self, void*) {
  return guarded([&] {
    auto* hit = reinterpret_cast<HitObject*>(self);
    // Coded bytes are decoded at each read, kept where they lie (their text is longer), as the row
    // writes them where it can.
    if (hit->stored_payload && hit->coded_names && !hit->score_pending) {
      thread_local std::string coded_text;
      if (hit->coded_names->row_text(inline_bytes(hit), coded_text)) return new_str(coded_text).release();
    }
    compact_in_place(hit);
    // A compact text is read where it lies, each time, its score's text written in where it has one.
    if (hit->stored_payload && hit->compact_payload) {
      if (!hit->score_pending) return new_str(inline_bytes(hit)).release();
      thread_local std::string text;
      write_scored_row_text(inline_bytes(hit), hit->score, text);
      return new_str(text).release();
    }
    return optional_str(settled(self).payload).release();
  });
}

PyObject* hit_repr(PyObject* self) {
  return guarded([&] {
    const HitObject* hit = &settled(self);
    std::string text = "Hit(slug=";
    unicode::append_debug_quoted(hit->slug, text);
    text += ", payload=";
    if (hit->payload) {
      text += utf8_prefix(*hit->payload, kReprPayloadBytes);
    } else {
      text += "None";
    }
    text += ')';
    return new_str(text).release();
  });
}

// ---- EdgeHit -----------------------------------------------------------------------------

template <std::optional<std::string> EdgeHitObject::*Field>
PyObject* edge_hit_field(PyObject* self, void*) {
  return optional_attr(reinterpret_cast<EdgeHitObject*>(self)->*Field);
}

PyObject* edge_hit_repr(PyObject* self) {
  return guarded([&] {
    const auto* hit = reinterpret_cast<EdgeHitObject*>(self);
    std::string text = "EdgeHit(from=";
    append_optional_quoted(hit->from_slug, text);
    text += ", to=";
    append_optional_quoted(hit->to_slug, text);
    text += ", type=";
    append_optional_quoted(hit->edge_type, text);
    text += ')';
    return new_str(text).release();
  });
}

// ---- Type objects ------------------------------------------------------------------------

constexpr char kHitName[] = "Hit";
constexpr char kEdgeHitName[] = "EdgeHit";
constexpr char kPreparedQueryName[] = "PreparedQuery";
char kEmptyDoc[] = "";

// `item_size`: bytes per item of a variable-sized object (0 for a fixed-size one).
PyTypeObject* create_type(const char* name, const char* qualified_name, int size, PyType_Slot* slots,
                          int item_size = 0) {
  PyType_Spec spec = {qualified_name, size, item_size, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    PyErr_Clear();
    throw InternalAbort(std::string("failed to create type object for ") + name);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* create_hit_type() {
  static PyGetSetDef getset[] = {
      {"slug", hit_slug, nullptr, kEmptyDoc, nullptr},
      {"payload", hit_payload, nullptr, "Raw JSON string \xe2\x80\x94 call json.loads() on the Python side.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction<kHitName>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_instance<HitObject>)},
      {Py_tp_repr, reinterpret_cast<void*>(hit_repr)},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(kHitDoc)},
      {0, nullptr},
  };
  return create_type(kHitName, "builtins.Hit", sizeof(HitObject), slots, 1);
}

PyTypeObject* create_edge_hit_type() {
  static PyGetSetDef getset[] = {
      {"from_slug", edge_hit_field<&EdgeHitObject::from_slug>, nullptr, kEmptyDoc, nullptr},
      {"to_slug", edge_hit_field<&EdgeHitObject::to_slug>, nullptr, kEmptyDoc, nullptr},
      {"edge_type", edge_hit_field<&EdgeHitObject::edge_type>, nullptr, kEmptyDoc, nullptr},
      {"meta_json", edge_hit_field<&EdgeHitObject::meta_json>, nullptr, kEmptyDoc, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction<kEdgeHitName>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_instance<EdgeHitObject>)},
      {Py_tp_repr, reinterpret_cast<void*>(edge_hit_repr)},
      {Py_tp_getset, getset},
      {Py_tp_doc, const_cast<char*>(kEdgeHitDoc)},
      {0, nullptr},
  };
  return create_type(kEdgeHitName, "builtins.EdgeHit", sizeof(EdgeHitObject), slots);
}

PyTypeObject* create_prepared_query_type() {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(refuse_construction<kPreparedQueryName>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(destroy_instance<PreparedQueryObject>)},
      {Py_tp_doc, const_cast<char*>(kPreparedQueryDoc)},
      {0, nullptr},
  };
  return create_type(kPreparedQueryName, "builtins.PreparedQuery", sizeof(PreparedQueryObject), slots);
}

}  // namespace

PyTypeObject* hit_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_hit_type();
  return type;
}

PyTypeObject* edge_hit_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_edge_hit_type();
  return type;
}

PyTypeObject* prepared_query_type() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = create_prepared_query_type();
  return type;
}

namespace {

// A hit with `inline_size` bytes of room after its fields, its slug and payload set.
HitObject* new_hit(Ref& object, std::string&& slug, std::optional<std::string>&& payload, std::size_t inline_size) {
  // Queries make hits by the thousand: the type is looked up once, and the object is not zeroed
  // first (every field is set below), as the generic allocator would. The size is the generic
  // allocator's: the fields, the inline bytes and one more, in whole words. The type's free is
  // PyObject_Free (not a collected type).
  static PyTypeObject* const type = hit_type();
  const std::size_t size = (sizeof(HitObject) + inline_size + 1 + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
  void* memory = PyObject_Malloc(size);
  if (memory == nullptr) object = Ref::checked(PyErr_NoMemory());  // throws
  object = Ref::checked(reinterpret_cast<PyObject*>(
      PyObject_InitVar(static_cast<PyVarObject*>(memory), type, static_cast<Py_ssize_t>(inline_size))));
  auto* hit = reinterpret_cast<HitObject*>(object.get());
  new (&hit->slug) std::string(std::move(slug));
  new (&hit->payload) std::optional<std::string>(std::move(payload));
  hit->stored_payload = false;
  hit->compact_payload = false;
  hit->score_pending = false;
  hit->score = {};
  new (&hit->packed_names) std::shared_ptr<const FieldTable>();
  new (&hit->coded_names) std::shared_ptr<const TextCodec>();
  return hit;
}

}  // namespace

Ref make_hit(std::string&& slug, std::optional<std::string>&& payload) {
  Ref object;
  new_hit(object, std::move(slug), std::move(payload), 0);
  return object;
}

Ref make_stored_hit(std::string&& slug, std::string_view stored, std::shared_ptr<const FieldTable> packed_names,
                    std::shared_ptr<const TextCodec> coded_names) {
  Ref object;
  HitObject* hit = new_hit(object, std::move(slug), std::nullopt, stored.size());
  if (!stored.empty()) std::memcpy(reinterpret_cast<char*>(hit) + sizeof(HitObject), stored.data(), stored.size());
  hit->stored_payload = true;
  hit->packed_names = std::move(packed_names);
  hit->coded_names = std::move(coded_names);
  return object;
}

Ref make_text_hit(std::string&& slug, std::string_view text, const std::optional<HitRow::PendingScore>& score) {
  Ref object;
  HitObject* hit = new_hit(object, std::move(slug), std::nullopt, text.size());
  if (!text.empty()) std::memcpy(reinterpret_cast<char*>(hit) + sizeof(HitObject), text.data(), text.size());
  hit->stored_payload = true;
  hit->compact_payload = true;
  if (score) {
    hit->score_pending = true;
    hit->score = *score;
  }
  return object;
}

Ref make_edge_hit(std::optional<std::string> from_slug, std::optional<std::string> to_slug,
                  std::optional<std::string> edge_type, std::optional<std::string> meta_json) {
  return new_instance<EdgeHitObject>(edge_hit_type(), [&](EdgeHitObject* hit) {
    new (&hit->from_slug) std::optional<std::string>(std::move(from_slug));
    new (&hit->to_slug) std::optional<std::string>(std::move(to_slug));
    new (&hit->edge_type) std::optional<std::string>(std::move(edge_type));
    new (&hit->meta_json) std::optional<std::string>(std::move(meta_json));
  });
}

Ref make_prepared_query(std::vector<sql::Token> tokens) {
  return new_instance<PreparedQueryObject>(prepared_query_type(), [&](PreparedQueryObject* prepared) {
    new (&prepared->prepared) sql::PreparedPlan(std::move(tokens));
  });
}

Ref object_hit_list(std::vector<json::Object>&& objects) {
  return build_list(objects.size(), [&](std::size_t i) {
    return make_hit(std::string(), json::to_string(json::Value(std::move(objects[i]))));
  });
}

std::optional<std::string> json_text(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  return json::to_string(*value);
}

}  // namespace varnoke::py
