// The identifier rules that the settings, the catalog, the gateway session and the worker share:
// local identifiers, backend model names, credential references and personal slugs. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovrel::provider {

// After trimming surrounding white space: 1 to maxBytes bytes of ASCII letters, digits, '.', '_'
// and '-'.
bool validLocalIdentifier(std::string_view value, size_t maxBytes);
// Non-empty, untrimmed, at most 180 bytes of valid UTF-8 without control characters.
bool validBackendModel(std::string_view value);
// "backend_credential_" and more identifier characters, at most 160 bytes.
bool validCredentialRef(std::string_view value);
// 1 to 64 bytes: a lower-case ASCII letter, then lower-case letters, digits or '_'.
bool validPersonalSlug(std::string_view value);

}  // namespace tovrel::provider
