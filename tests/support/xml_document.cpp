/*
 * Parses a document into a tree of elements, refusing what it does not accept with a message and a
 * byte position. parse_xml first checks the encoding of the whole text, then descends recursively
 * with one `reader`, whose position the reading functions move forward. A function that returns
 * false has recorded a fault, and its callers pass the failure straight up, leaving the tree
 * partly filled. find_elements then searches a finished tree and returns pointers into it.
 */
#include "support/xml_document.h"

#include <cstdint>

namespace {

// The cursor shared by the parsing functions. It refers to the text without copying it, so the
// document must outlive it.
struct reader {
    const std::string& text;
    std::size_t at = 0;
    std::string fault;

    // Returns false so that callers can report and leave in one statement. The first fault is
    // kept, with the position at that moment.
    bool fail(const std::string& what)
    {
        if (fault.empty()) {
            fault = what + " at byte " + std::to_string(at);
        }
        return false;
    }
    bool done() const { return at >= text.size(); }
    // compare shortens the range at the end of the text, so a prefix longer than what is left just
    // does not match. `at` must not exceed the size.
    bool starts(const char* prefix) const
    {
        return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
    }
};

// Leaves out most control characters, the surrogates 0xD800 to 0xDFFF, and 0xFFFE and 0xFFFF.
bool is_xml_char(std::uint32_t c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF)
           || (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a value already passed by is_xml_char. For example, 0x20AC takes the three-byte form: E2
// 82 AC.
void append_utf8(std::uint32_t c, std::string* out)
{
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | c >> 6);
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | c >> 12);
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | c >> 18);
        *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Every byte sequence must be valid UTF-8 of characters XML allows.
bool check_characters(reader* r)
{
    const std::string& t = r->text;
    for (std::size_t i = 0; i < t.size();) {
        auto lead = static_cast<unsigned char>(t[i]);
        int length = 0;
        std::uint32_t c = 0;
        // Leads from 0x80 to 0xC1 and above 0xF4 keep length 0 and fail: they are continuation
        // bytes, start over-long forms, or go past 0x10FFFF.
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
        }
        // The length is checked before the following bytes are read, so a sequence cut off at the
        // end is not read past.
        bool ok = length > 0 && i + length <= t.size();
        for (int k = 1; ok && k < length; ++k) {
            auto next = static_cast<unsigned char>(t[i + k]);
            ok = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        // The smallest value each length may encode. E0 80 AF decodes to 0x2F, below 0x800, and is
        // refused as over-long.
        const std::uint32_t lowest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || c < lowest[length] || !is_xml_char(c)) {
            // Points the message at the start of the bad sequence.
            r->at = i;
            return r->fail("a byte that is no XML character in UTF-8");
        }
        i += length;
    }
    return true;
}

// Names are ASCII here, and a colon is an ordinary character, so a namespace prefix stays part of
// the name.
bool is_name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(reader* r)
{
    while (!r->done() && is_space(r->text[r->at])) {
        ++r->at;
    }
}

bool read_name(reader* r, std::string* name)
{
    if (r->done() || !is_name_start(r->text[r->at])) {
        return r->fail("a name expected");
    }
    std::size_t start = r->at;
    while (!r->done() && is_name_char(r->text[r->at])) {
        ++r->at;
    }
    *name = r->text.substr(start, r->at - start);
    return true;
}

// Reads a reference after its '&' and appends what it stands for.
bool read_reference(reader* r, std::string* out)
{
    // `at` stays just behind the '&' until the reference is accepted, so a fault is reported
    // there.
    std::size_t end = r->text.find(';', r->at);
    if (end == std::string::npos) {
        return r->fail("an unterminated reference");
    }
    std::string body = r->text.substr(r->at, end - r->at);
    const std::pair<const char*, char> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, value] : named) {
        if (body == entity) {
            *out += value;
            r->at = end + 1;
            return true;
        }
    }
    // "#x" without digits is too short for hex and falls to the decimal case, where 'x' fails as a
    // digit. A lone "#" is neither and counts as an unknown entity.
    bool hex = body.size() > 2 && body[0] == '#' && body[1] == 'x';
    bool decimal = body.size() > 1 && body[0] == '#' && !hex;
    if (!hex && !decimal) {
        return r->fail("an unknown entity '" + body + "'");
    }
    std::uint32_t c = 0;
    for (std::size_t i = hex ? 2 : 1; i < body.size(); ++i) {
        char d = body[i];
        int digit = d >= '0' && d <= '9' ? d - '0'
                    : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                    : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                  : -1;
        // Testing `c` before it grows keeps the arithmetic in 32 bits: at most 0x10FFFF * 16 + 15.
        // A last digit that goes over the limit is caught by is_xml_char below.
        if (digit < 0 || c > 0x10FFFF) {
            return r->fail("a bad character reference '" + body + "'");
        }
        c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    }
    // The check over the raw bytes cannot see characters written as references, so "&#0;" has to
    // be refused here.
    if (!is_xml_char(c)) {
        return r->fail("a reference to no XML character '" + body + "'");
    }
    append_utf8(c, out);
    r->at = end + 1;
    return true;
}

// Reads up to and past `terminator`.
bool skip_past(reader* r, const char* terminator, const char* what)
{
    std::size_t end = r->text.find(terminator, r->at);
    if (end == std::string::npos) {
        return r->fail(std::string("an unterminated ") + what);
    }
    r->at = end + std::char_traits<char>::length(terminator);
    return true;
}

// Comments and processing instructions, which may stand anywhere.
bool read_misc(reader* r, bool* read)
{
    *read = true;
    if (r->starts("<!--")) {
        r->at += 4;
        // XML forbids "--" inside a comment, so the first one found must already be the start of
        // "-->".
        std::size_t end = r->text.find("--", r->at);
        if (end == std::string::npos || r->text.compare(end, 3, "-->") != 0) {
            return r->fail("a bad comment");
        }
        r->at = end + 3;
        return true;
    }
    if (r->starts("<?")) {
        r->at += 2;
        std::string target;
        if (!read_name(r, &target)) {
            return false;
        }
        // Setting bit 0x20 folds ASCII letters to lower case, since this target is reserved in any
        // mix of cases. parse_xml takes a leading declaration before this is reached.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm'
            && (target[2] | 0x20) == 'l') {
            return r->fail("an XML declaration that is not at the start");
        }
        return skip_past(r, "?>", "processing instruction");
    }
    *read = false;
    // True with `read` false means nothing was consumed, and the caller tries other markup at the
    // same position.
    return true;
}

// Expects `at` on a '<' and leaves it just past the element. It appends to `element`, which should
// come in empty.
bool read_element(reader* r, xml_element* element, int depth)
{
    // Bounds the recursion, and with it the stack: the root has depth 0, so 201 levels are
    // accepted.
    if (depth > 200) {
        return r->fail("elements nested too deep");
    }
    ++r->at;  // '<'
    if (!read_name(r, &element->name)) {
        return false;
    }
    for (;;) {
        // Noted before the space is skipped, so that a="1"b="2" is refused while a tag may still
        // close without a space.
        bool spaced = !r->done() && is_space(r->text[r->at]);
        skip_space(r);
        if (r->done()) {
            return r->fail("an unterminated start tag");
        }
        if (r->starts("/>")) {
            r->at += 2;
            return true;
        }
        if (r->text[r->at] == '>') {
            ++r->at;
            break;
        }
        if (!spaced) {
            return r->fail("no white space before an attribute");
        }
        std::string key;
        if (!read_name(r, &key)) {
            return false;
        }
        for (const auto& attribute : element->attributes) {
            if (attribute.first == key) {
                return r->fail("attribute '" + key + "' twice");
            }
        }
        skip_space(r);
        if (r->done() || r->text[r->at] != '=') {
            return r->fail("'=' expected");
        }
        ++r->at;
        skip_space(r);
        if (r->done() || (r->text[r->at] != '"' && r->text[r->at] != '\'')) {
            return r->fail("a quoted value expected");
        }
        char quote = r->text[r->at++];
        std::string value;
        // Only the quote that opened the value ends it; the other kind is ordinary text.
        while (!r->done() && r->text[r->at] != quote) {
            char c = r->text[r->at];
            if (c == '<') {
                return r->fail("'<' in an attribute value");
            }
            if (c == '&') {
                ++r->at;
                // The character is appended without being scanned again, so "&lt;" may put a '<'
                // into the value although a literal one is refused.
                if (!read_reference(r, &value)) {
                    return false;
                }
            } else {
                value += c;
                ++r->at;
            }
        }
        if (r->done()) {
            return r->fail("an unterminated attribute value");
        }
        ++r->at;
        element->attributes.emplace_back(key, value);
    }

    // Content, up to the end tag.
    for (;;) {
        // Text from around child elements runs together in `text`: a<b/>c leaves "ac", and the
        // child's place in it is not kept.
        if (r->done()) {
            return r->fail("no end tag for '" + element->name + "'");
        }
        char c = r->text[r->at];
        if (c == '&') {
            ++r->at;
            if (!read_reference(r, &element->text)) {
                return false;
            }
        } else if (c != '<') {
            if (r->starts("]]>")) {
                return r->fail("']]>' in character data");
            }
            element->text += c;
            ++r->at;
        } else if (r->starts("</")) {
            r->at += 2;
            std::string name;
            if (!read_name(r, &name)) {
                return false;
            }
            if (name != element->name) {
                return r->fail("end tag '" + name + "' closes '" + element->name + "'");
            }
            skip_space(r);
            if (r->done() || r->text[r->at] != '>') {
                return r->fail("an unterminated end tag");
            }
            ++r->at;
            return true;
        } else if (r->starts("<![CDATA[")) {
            r->at += 9;
            std::size_t end = r->text.find("]]>", r->at);
            if (end == std::string::npos) {
                return r->fail("an unterminated CDATA section");
            }
            // Copied as it stands: '&' and '<' have no meaning inside CDATA.
            element->text += r->text.substr(r->at, end - r->at);
            r->at = end + 3;
        } else {
            bool misc = false;
            if (!read_misc(r, &misc)) {
                return false;
            }
            if (!misc) {
                // The child is filled in place. The reference to it holds because the recursive
                // call adds only to the child's own list, not to this one.
                element->children.emplace_back();
                if (!read_element(r, &element->children.back(), depth + 1)) {
                    return false;
                }
            }
        }
    }
}

// Visits an element before its children, so matches come in document order, the starting element
// included.
void collect(const xml_element& element, const std::string& name,
             std::vector<const xml_element*>* found)
{
    if (element.name == name) {
        found->push_back(&element);
    }
    for (const xml_element& child : element.children) {
        collect(child, name, found);
    }
}

}  // namespace

std::string xml_element::attribute(const std::string& key) const
{
    for (const auto& [attribute_name, value] : attributes) {
        if (attribute_name == key) {
            return value;
        }
    }
    // A missing attribute reads the same as one with an empty value.
    return {};
}

// Returns an empty string on success, otherwise the fault.
std::string parse_xml(const std::string& document, xml_element* root)
{
    reader r{document, 0, {}};
    if (!check_characters(&r)) {
        return r.fault;
    }
    r.at = 0;
    // The space is required so that a target that merely begins with these letters, such as
    // "<?xml-stylesheet", is left to read_misc.
    if (r.starts("<?xml") && r.at + 5 < document.size() && is_space(document[5])) {
        if (!skip_past(&r, "?>", "XML declaration")) {
            return r.fault;
        }
    }
    bool have_root = false;
    for (;;) {
        skip_space(&r);
        if (r.done()) {
            break;
        }
        bool misc = false;
        if (!read_misc(&r, &misc)) {
            return r.fault;
        }
        if (misc) {
            continue;
        }
        // Comments are already consumed here, so "<!" cannot begin anything accepted at the top
        // level. Without a document type there are no declared entities, which is why
        // read_reference knows just the five built-in ones.
        if (r.starts("<!")) {
            r.fail("a document type declaration or stray markup");
            return r.fault;
        }
        // White space, comments and processing instructions may follow the root; a second element
        // or text may not.
        if (r.text[r.at] != '<' || have_root) {
            r.fail(have_root ? "content after the root element"
                             : "content before the root element");
            return r.fault;
        }
        if (!read_element(&r, root, 0)) {
            return r.fault;
        }
        have_root = true;
    }
    if (!have_root) {
        r.fail("no root element");
        return r.fault;
    }
    return {};
}

std::vector<const xml_element*> find_elements(const xml_element& root, const std::string& name)
{
    // The pointers are valid only while the tree under `root` exists and its child lists are
    // unchanged.
    std::vector<const xml_element*> found;
    collect(root, name, &found);
    return found;
}
