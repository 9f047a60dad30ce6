#include "manpage.hpp"

namespace manpage {

namespace {

// Escapes a line and protects a leading control character.
std::string line(std::string_view text) {
    std::string out = escape(text);
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Paragraphs, and literal blocks for the lines indented by two spaces.
void render_text(std::string& out, std::string_view text) {
    enum class In { nothing, paragraph, literal } in = In::nothing;
    const auto close_literal = [&] {
        if (in == In::literal) out += ".fi\n.RE\n";
    };
    for (const auto raw : split_lines(text)) {
        if (raw.empty()) {
            close_literal();
            in = In::nothing;
            continue;
        }
        const bool indented = raw.starts_with("  ");
        if (indented && in != In::literal) {
            out += ".PP\n.RS 4\n.nf\n";
            in = In::literal;
        } else if (!indented && in != In::paragraph) {
            close_literal();
            out += ".PP\n";
            in = In::paragraph;
        }
        out += line(indented ? raw.substr(2) : raw) + "\n";
    }
    close_literal();
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

std::string render(const Page& page) {
    std::string out;
    out += ".\\\" Made from the program's own help; do not edit.\n";
    out += ".TH \"" + escape(page.name) + "\" \"" + page.section + "\" \"\" \"" + escape(page.source) +
           "\" \"User Commands\"\n";
    out += ".SH NAME\n" + escape(page.name) + " \\- " + line(page.summary) + "\n";
    if (!page.synopsis.empty()) {
        out += ".SH SYNOPSIS\n";
        for (const auto& s : page.synopsis) out += ".PP\n" + line(s) + "\n";
    }
    for (const auto& section : page.sections) {
        std::string body;
        render_text(body, section.text);
        out += (section.subsection ? ".SS " : ".SH ") + line(section.title) + "\n" + body;
        for (const auto& entry : section.entries) {
            out += ".TP\n\\fB" + escape(entry.term) + "\\fR\n";
            std::string text;
            render_text(text, entry.text);
            // The first paragraph belongs to the tag itself.
            if (text.starts_with(".PP\n")) text.erase(0, 4);
            out += text;
        }
        if (!section.after.empty()) {
            std::string after;
            render_text(after, section.after);
            out += after;
        }
    }
    return out;
}

}  // namespace manpage
