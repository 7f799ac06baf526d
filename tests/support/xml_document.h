#pragma once

#include <string>
#include <utility>
#include <vector>

// An element of a parsed XML document.
struct xml_element {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;  // values with references resolved
    std::string text;  // the character data directly inside, references resolved, UTF-8
    std::vector<xml_element> children;

    // The value of attribute `key`, or an empty string.
    std::string attribute(const std::string& key) const;
};

// Checks that `document` is a well-formed XML 1.0 document (UTF-8, a
// declaration, comments and processing instructions around one root element,
// no document type declaration) and builds its tree in `root`. Returns an
// empty string, or a description of the first fault and its byte offset.
std::string parse_xml(const std::string& document, xml_element* root);

// Every element named `name` at or below `root`, in document order.
std::vector<const xml_element*> find_elements(const xml_element& root, const std::string& name);
