#pragma once
// The error of the embedding model and of the embedding store.
#include <string>
#include <string_view>

namespace tolvarin::ai {

struct AiError {
  // In this order.
  enum class Kind { ModelInit, Embedding, Database, Remote };
  Kind kind = Kind::Embedding;
  std::string text;

  static AiError model_init(std::string t) { return {Kind::ModelInit, std::move(t)}; }
  static AiError embedding(std::string t) { return {Kind::Embedding, std::move(t)}; }
  static AiError database(std::string t) { return {Kind::Database, std::move(t)}; }

  // "model initialization failed: …", "embedding generation failed: …",
  // "database error: …", "remote service error: …".
  std::string display() const {
    switch (kind) {
      case Kind::ModelInit:
        return "model initialization failed: " + text;
      case Kind::Embedding:
        return "embedding generation failed: " + text;
      case Kind::Database:
        return "database error: " + text;
      case Kind::Remote:
        return "remote service error: " + text;
    }
    return text;
  }
};

}  // namespace tolvarin::ai
