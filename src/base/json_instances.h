// nlohmann::json's parser, serializer and value members are compiled once, in
// json_instances.cpp, instead of in every object that parses or prints JSON
// (at -O0 with the sanitizers they were up to 40% of an object's code). The
// precompiled headers include this before any use; an object built without
// it instantiates its own copies, which the linker folds.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#define NORVIX_JSON_INSTANCES(kind)                                                                          \
  kind template class nlohmann::basic_json<>;                                                                \
  kind template class nlohmann::detail::serializer<nlohmann::json>;                                          \
  kind template class nlohmann::detail::iter_impl<const nlohmann::json>;                                     \
  kind template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                 \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                        \
  kind template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
  kind template class nlohmann::detail::lexer<nlohmann::json,                                                \
                                              nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
  kind template class nlohmann::detail::parser<nlohmann::json,                                               \
                                               nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

NORVIX_JSON_INSTANCES(extern)
