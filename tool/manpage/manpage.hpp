// Manual pages in roff, made from the same tables that a program's --help prints, so that the two
// never tell different stories.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace manpage {

// One item of a list: "--keys FILE" and what it does.
struct Entry {
    std::string term;
    std::string text;
};

// A section: paragraphs of text (blank lines between them; lines indented by two spaces are
// kept as they are, for examples), then a list of entries.
struct Section {
    std::string title;
    std::string text;
    std::vector<Entry> entries;
    std::string after;        // text after the entries
    bool subsection = false;  // under the section before it
};

struct Page {
    std::string name;     // "talvex"
    std::string section;  // "1"
    std::string source;   // "talvex 1.5.0"
    std::string summary;  // the line after the name in NAME
    std::vector<std::string> synopsis;
    std::vector<Section> sections;
};

std::string render(const Page& page);

// Text as roff takes it literally: backslashes, hyphens and leading dots escaped.
std::string escape(std::string_view text);

}  // namespace manpage
