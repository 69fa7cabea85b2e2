#include "extensions/front_matter.h"

#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace orvex {
namespace {

constexpr size_t npos = std::string::npos;

// The white space of the block delimiters (the C locale's \s).
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Position just after the last line feed of the white-space run that starts
// at `from`, or npos when the run holds none: "\s*\n" taken greedily.
size_t EndOfSpaceRunToNewline(const std::string& text, size_t from) {
    size_t last = npos;
    for (size_t i = from; i < text.size() && IsSpace(text[i]); ++i) {
        if (text[i] == '\n') last = i;
    }
    return last == npos ? npos : last + 1;
}

// A closing delimiter "\n---\s*\n" whose line feed is at `at`; returns the
// end of the match or npos.
size_t ClosingAt(const std::string& text, size_t at) {
    if (at >= text.size() || text[at] != '\n' || text.compare(at + 1, 3, "---") != 0) return npos;
    return EndOfSpaceRunToNewline(text, at + 4);
}

}  // namespace

FrontMatterSplit SplitFrontMatter(const std::string& text) {
    FrontMatterSplit result;
    result.body = text;
    if (text.compare(0, 3, "---") != 0) return result;

    // Line feeds of the white-space run after the opening hyphens; the greedy
    // "\s*\n" takes the last one and backtracks to the one before it.
    size_t last_nl = npos;
    size_t prev_nl = npos;
    for (size_t i = 3; i < text.size() && IsSpace(text[i]); ++i) {
        if (text[i] == '\n') {
            prev_nl = last_nl;
            last_nl = i;
        }
    }
    if (last_nl == npos) return result;

    // The lazy capture ends at the first closing delimiter after the opening.
    // A closing delimiter can never overlap the white space that follows the
    // previous candidate, so this scan is linear.
    size_t start = last_nl + 1;
    size_t pos = start;
    while ((pos = text.find("\n---", pos)) != npos) {
        size_t end = ClosingAt(text, pos);
        if (end != npos) {
            result.found = true;
            result.block = text.substr(start, pos - start);
            result.body = text.substr(end);
            return result;
        }
        ++pos;
    }
    // Backtracking the opening to an earlier line feed lets the last line feed
    // of the run begin the closing delimiter ("---\n\n---\n").
    if (prev_nl != npos) {
        size_t end = ClosingAt(text, last_nl);
        if (end != npos) {
            result.found = true;
            result.block = text.substr(prev_nl + 1, last_nl - prev_nl - 1);
            result.body = text.substr(end);
        }
    }
    return result;
}

namespace {

// The reader's own tree: nodes live in a deque (stable addresses) and refer
// to each other by pointer, so replacing a value never invalidates the stack,
// the pending key or an open list.
struct Node {
    enum class Kind { kText, kBool, kList, kMap };
    Kind kind = Kind::kText;
    std::string text;
    bool flag = false;
    std::vector<Node*> items;               // kList
    std::map<std::string, Node*> members;   // kMap; a repeated key keeps its last value
    Node* open_list = nullptr;              // kMap: the list most recently stored
    std::string open_key;
};

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string TrimBlanks(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsBlankOrTab(s[b])) ++b;
    while (e > b && IsBlankOrTab(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string StripQuotes(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

bool IsKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

class Reader {
public:
    explicit Reader(FrontMatterForm form) : skill_(form == FrontMatterForm::kSkill) {
        root_ = New(Node::Kind::kMap);
        stack_.push_back({-1, root_});
    }

    void ReadLine(const std::string& line) {
        bool blank = true;
        for (char c : line) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                blank = false;
                break;
            }
        }
        if (blank) return;

        long indent = 0;
        size_t b = 0;
        for (; b < line.size() && IsBlankOrTab(line[b]); ++b) indent += line[b] == '\t' ? 2 : 1;
        size_t e = line.size();
        while (e > b && (IsBlankOrTab(line[e - 1]) || line[e - 1] == '\r')) --e;
        const std::string content = line.substr(b, e - b);

        while (stack_.size() > 1 && stack_.back().first > indent) stack_.pop_back();

        if (pending_) {
            if (indent > pending_indent_) {
                bool list = !content.empty() && content[0] == '-';
                Node* value = New(list ? Node::Kind::kList : Node::Kind::kMap);
                Store(pending_map_, pending_key_, value);
                if (list) {
                    SetOpenList(pending_map_, pending_key_, value);
                } else {
                    stack_.push_back({indent, value});
                }
            } else {
                Store(pending_map_, pending_key_, Text(""));
            }
            pending_ = false;
        }

        Node* current = stack_.back().second;
        if (!content.empty() && content[0] == '-') {
            ReadListItem(current, content, indent);
        } else {
            ReadKeyLine(current, content, indent);
        }
    }

    nlohmann::json Finish() {
        if (pending_ && skill_) Store(pending_map_, pending_key_, Text(""));
        pending_ = false;
        return ToJson(root_);
    }

private:
    Node* New(Node::Kind kind) {
        nodes_.emplace_back();
        nodes_.back().kind = kind;
        return &nodes_.back();
    }
    Node* Text(std::string text) {
        Node* n = New(Node::Kind::kText);
        n->text = std::move(text);
        return n;
    }
    static void Store(Node* map, const std::string& key, Node* value) { map->members[key] = value; }
    static void SetOpenList(Node* map, const std::string& key, Node* list) {
        map->open_list = list;
        map->open_key = key;
    }
    // The open list counts only while its key still holds it.
    static Node* OpenList(Node* map) {
        if (!map->open_list) return nullptr;
        auto it = map->members.find(map->open_key);
        return it != map->members.end() && it->second == map->open_list ? map->open_list : nullptr;
    }

    void ReadListItem(Node* current, const std::string& content, long indent) {
        size_t b = 1;
        while (b < content.size() && IsBlankOrTab(content[b])) ++b;
        std::string item = content.substr(b);
        if (item.empty()) return;
        item = StripQuotes(item);
        Node* target = OpenList(current);
        if (!target) return;

        if (skill_) {
            size_t colon = item.find(':');
            bool shaped = colon != npos && colon > 0 &&
                          (colon + 1 == item.size() || IsBlankOrTab(item[colon + 1]));
            for (size_t i = 0; shaped && i < colon; ++i) shaped = IsKeyChar(item[i]);
            if (shaped) {
                Node* map = New(Node::Kind::kMap);
                target->items.push_back(map);
                std::string rest = StripQuotes(TrimBlanks(item.substr(colon + 1)));
                if (!rest.empty()) Store(map, item.substr(0, colon), Text(std::move(rest)));
                stack_.push_back({indent + 1, map});
                return;
            }
        }
        target->items.push_back(Text(std::move(item)));
    }

    void ReadKeyLine(Node* current, const std::string& content, long indent) {
        size_t colon = content.find(':');
        if (colon == npos) return;
        size_t ke = colon;
        while (ke > 0 && IsBlankOrTab(content[ke - 1])) --ke;
        std::string key = content.substr(0, ke);
        std::string value = TrimBlanks(content.substr(colon + 1));

        if (value.empty()) {
            pending_ = true;
            pending_key_ = std::move(key);
            pending_indent_ = indent;
            pending_map_ = current;
            return;
        }
        if (skill_ && value.front() == '[' && value.back() == ']' && value.size() >= 2) {
            Node* list = New(Node::Kind::kList);
            const std::string inner = value.substr(1, value.size() - 2);
            size_t start = 0;
            while (true) {
                size_t comma = inner.find(',', start);
                std::string piece = inner.substr(start, comma == npos ? npos : comma - start);
                size_t pb = 0;
                size_t pe = piece.size();
                auto strip = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
                while (pb < pe && strip(piece[pb])) ++pb;
                while (pe > pb && strip(piece[pe - 1])) --pe;
                if (pe > pb) list->items.push_back(Text(piece.substr(pb, pe - pb)));
                if (comma == npos) break;
                start = comma + 1;
            }
            Store(current, key, list);
            SetOpenList(current, key, list);
            return;
        }
        if (skill_ && (value == "true" || value == "false")) {
            Node* flag = New(Node::Kind::kBool);
            flag->flag = value == "true";
            Store(current, key, flag);
            return;
        }
        Store(current, key, Text(StripQuotes(value)));
    }

    // Builds the JSON top-down with an explicit stack: every container is
    // sized before its children are filled, so the targets never move.
    static nlohmann::json ToJson(Node* root) {
        nlohmann::json out = nlohmann::json::object();
        std::vector<std::pair<const Node*, nlohmann::json*>> work{{root, &out}};
        auto place = [&work](const Node* n, nlohmann::json& slot) {
            switch (n->kind) {
                case Node::Kind::kText: slot = n->text; break;
                case Node::Kind::kBool: slot = n->flag; break;
                case Node::Kind::kList:
                    slot = nlohmann::json::array();
                    work.push_back({n, &slot});
                    break;
                case Node::Kind::kMap:
                    slot = nlohmann::json::object();
                    work.push_back({n, &slot});
                    break;
            }
        };
        while (!work.empty()) {
            auto [node, target] = work.back();
            work.pop_back();
            if (node->kind == Node::Kind::kMap) {
                for (const auto& [key, child] : node->members) place(child, (*target)[key]);
            } else {
                auto& array = target->get_ref<nlohmann::json::array_t&>();
                array.resize(node->items.size());
                for (size_t i = 0; i < node->items.size(); ++i) place(node->items[i], array[i]);
            }
        }
        return out;
    }

    const bool skill_;
    std::deque<Node> nodes_;
    Node* root_ = nullptr;
    std::vector<std::pair<long, Node*>> stack_;
    bool pending_ = false;
    std::string pending_key_;
    long pending_indent_ = 0;
    Node* pending_map_ = nullptr;
};

}  // namespace

nlohmann::json parse_frontmatter_yaml(const std::string& block, FrontMatterForm form) {
    Reader reader(form);
    size_t start = 0;
    while (start <= block.size()) {
        size_t nl = block.find('\n', start);
        if (nl == npos) {
            reader.ReadLine(block.substr(start));
            break;
        }
        reader.ReadLine(block.substr(start, nl - start));
        start = nl + 1;
    }
    return reader.Finish();
}

}  // namespace orvex
