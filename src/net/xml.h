// Namespace-aware reading of pugixml trees (UPnP descriptions and SOAP answers, the
// lookup services' XML).
//
// pugixml keeps element names as written ("s:Envelope"); UPnP documents may use any
// prefix or a default namespace, so elements are matched by local name, and the
// namespace URI is looked up through the xmlns declarations in scope when it matters.
//
// Thread-safety: pure functions over a tree the caller does not change meanwhile.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace kestrelix::net::xml {

// "Envelope" for "s:Envelope".
std::string_view LocalName(const pugi::xml_node& n);
// The namespace URI of the element's name; empty when none is in scope.
std::string NamespaceOf(const pugi::xml_node& n);
// The first child element with this local name, in any namespace; empty node if none.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local);
// The first child element of any name; empty node if none.
pugi::xml_node FirstElement(const pugi::xml_node& n);
// The character data directly inside the element (text and CDATA children joined);
// nested elements are not looked into.
std::string Text(const pugi::xml_node& n);

}  // namespace kestrelix::net::xml
