#include "ice.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

namespace lkpub {

namespace {

using json = nlohmann::json;

// Iterator over the text that remembers how far the JSON reader has read, so that structural
// errors found after parsing can still name a line and column.
struct CountingIt {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;
    const char* p = nullptr;
    const char* base = nullptr;
    size_t* consumed = nullptr;
    reference operator*() const { return *p; }
    CountingIt& operator++() {
        ++p;
        *consumed = size_t(p - base);
        return *this;
    }
    CountingIt operator++(int) {
        CountingIt t = *this;
        ++*this;
        return t;
    }
    bool operator==(const CountingIt& o) const { return p == o.p; }
    bool operator!=(const CountingIt& o) const { return p != o.p; }
};

struct Where {
    size_t line = 1, column = 0;
};
Where where(std::string_view text, size_t offset) {
    Where w;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++w.line;
            w.column = 0;
        } else ++w.column;
    }
    return w;
}

struct Failure {
    std::string what;
    size_t offset;
};

// Reads the text into a DOM while checking the shape that needs positions: repeated keys.
// Every value of an element (depth 2 and below) is recorded with the offset where it ended.
class Reader : public json::json_sax_t {
public:
    explicit Reader(const size_t* consumed) : consumed_(consumed) {}
    json root;
    std::optional<Failure> failure;
    // Per top-level element: its offset, and for each of its keys / positions the value's offset.
    std::vector<size_t> element_at;
    std::vector<std::vector<std::pair<std::string, size_t>>> member_at;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return put(json()); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        json& obj = *stack_.back();
        // A key may appear once per element; inside ignored values anything goes.
        if (stack_.size() == 2 && obj.contains(k)) {
            failure = Failure{"duplicate field", *consumed_};
            return false;
        }
        key_ = k;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The reader's texts quote the input ("last read: '...'", "number overflow parsing
        // '...'"): only its fixed description before any quote is kept, and the position is ours.
        std::string w = ex.what();
        if (ex.id == 406) {
            w = "number out of range";
        } else {
            // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error
            // while parsing value - invalid literal; last read: '...'"
            if (auto c = w.find(": syntax error"); c != std::string::npos) w = w.substr(c + 2);
            else w = "syntax error";
            w = w.substr(0, std::min(w.find("; last read"), w.find('\'')));
        }
        failure = Failure{w, position};
        return false;
    }

private:
    bool put(json v) {
        note_position();
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        json& top = *stack_.back();
        if (top.is_array()) top.push_back(std::move(v));
        else top[key_] = std::move(v);
        return true;
    }
    bool open(json v) {
        if (stack_.size() >= kMaxNesting) {
            failure = Failure{"nested deeper than " + std::to_string(kMaxNesting) + " levels", *consumed_};
            return false;
        }
        note_position();
        json* slot;
        if (stack_.empty()) {
            root = std::move(v);
            slot = &root;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(v));
            slot = &stack_.back()->back();
        } else {
            (*stack_.back())[key_] = std::move(v);
            slot = &(*stack_.back())[key_];
        }
        stack_.push_back(slot);
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    void note_position() {
        if (stack_.size() == 1) {  // a top-level element starts
            element_at.push_back(*consumed_);
            member_at.emplace_back();
        } else if (stack_.size() == 2) {  // a member of an element
            member_at.back().emplace_back(stack_.back()->is_object() ? key_ : std::string(), *consumed_);
        }
    }
    const size_t* consumed_;
    std::vector<json*> stack_;
    std::string key_;
};

// Length of the JSON number at text[i], or 0 when none starts there.
size_t number_length(std::string_view t, size_t i) {
    const size_t start = i;
    auto digits = [&] {
        size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i - from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return 0;
    if (t[i] == '0') ++i;
    else if (digits() == 0) return 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (digits() == 0) return 0;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return 0;
    }
    return i - start;
}

// The reader refuses numbers beyond double range (1e999) wherever they stand, also in members
// that are ignored whatever they hold. Such numbers become 0.0 padded to the same length, so
// that every position in the text stays where it was; where one is not ignored, the type check
// still refuses it. Empty when the text holds none.
std::string tame_numbers(std::string_view t) {
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        size_t n = number_length(t, i);
        if (n == 0) continue;
        double v = 0;
        auto r = std::from_chars(t.data() + i, t.data() + i + n, v);
        if (r.ec == std::errc::result_out_of_range && n >= 3) {
            if (out.empty()) out.assign(t);
            out.replace(i, n, "0.0" + std::string(n - 3, ' '));
        }
        i += n - 1;
    }
    return out;
}

std::string kind(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        case json::value_t::number_float: return "floating point number";
        default: return "integer";
    }
}

}  // namespace

std::variant<std::vector<IceServer>, std::string> parse_ice_servers(const char* text) {
    if (!text) return std::vector<IceServer>{};
    std::string_view s(text);
    if (s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::vector<IceServer>{};

    size_t consumed = 0;
    // A byte-order mark is not JSON (the reader would skip it silently).
    if (s.starts_with("\xEF\xBB\xBF")) return "iceServers: expected value, found a byte-order mark at line 1 column 0";
    Reader reader(&consumed);
    const std::string tamed = tame_numbers(s);
    const std::string_view input = tamed.empty() ? s : std::string_view(tamed);
    CountingIt first{input.data(), input.data(), &consumed}, last{input.data() + input.size(), input.data(), &consumed};
    bool ok = json::sax_parse(first, last, &reader);
    auto fail = [&](const std::string& what, size_t offset) -> std::string {
        Where w = where(s, offset);
        return "iceServers: " + what + " at line " + std::to_string(w.line) + " column " + std::to_string(w.column);
    };
    if (!ok)
        return fail(reader.failure ? reader.failure->what : "invalid JSON",
                    reader.failure ? reader.failure->offset : consumed);
    const json& root = reader.root;
    if (!root.is_array()) return fail("invalid type: " + kind(root) + ", expected a sequence of ICE servers", s.size());

    std::vector<IceServer> out;
    for (size_t i = 0; i < root.size(); ++i) {
        const json& el = root[i];
        const size_t at = reader.element_at[i];
        const auto& members = reader.member_at[i];
        IceServer server;
        const json *urls = nullptr, *user = nullptr, *cred = nullptr;
        size_t urls_at = at, user_at = at, cred_at = at;
        auto pos_of = [&](const char* key) {
            for (const auto& [k, off] : members)
                if (k == key) return off;
            return at;
        };
        if (el.is_object()) {
            urls_at = pos_of("urls");
            user_at = pos_of("username");
            cred_at = pos_of("credential");
            if (el.contains("urls")) urls = &el["urls"];
            if (el.contains("username")) user = &el["username"];
            if (el.contains("credential")) cred = &el["credential"];
            if (!urls) return fail("missing field `urls`", at);
        } else if (el.is_array()) {
            if (el.empty() || el.size() > 3)
                return fail("invalid length " + std::to_string(el.size()) +
                                ", expected 1 to 3 values (urls, username, credential)",
                            at);
            urls = &el[0];
            urls_at = members[0].second;
            if (el.size() > 1) {
                user = &el[1];
                user_at = members[1].second;
            }
            if (el.size() > 2) {
                cred = &el[2];
                cred_at = members[2].second;
            }
        } else {
            return fail("invalid type: " + kind(el) + ", expected an ICE server (map or sequence)", at);
        }
        if (urls->is_string()) {
            server.urls.push_back(urls->get<std::string>());
        } else if (urls->is_array() &&
                   std::all_of(urls->begin(), urls->end(), [](const json& u) { return u.is_string(); })) {
            // The engine fails on a server without any URL, after it has connected.
            if (urls->empty()) return fail("\"urls\" is an empty list (an ICE server needs at least one URL)", urls_at);
            for (const auto& u : *urls) server.urls.push_back(u.get<std::string>());
        } else {
            return fail(
                "data did not match any variant of untagged enum WireUrls (\"urls\" must be a string or a list of strings)",
                urls_at);
        }
        if (user) {
            if (!user->is_string())
                return fail("invalid type: " + kind(*user) + ", expected a string (\"username\")", user_at);
            server.username = user->get<std::string>();
        }
        if (cred) {
            if (!cred->is_string())
                return fail("invalid type: " + kind(*cred) + ", expected a string (\"credential\")", cred_at);
            server.credential = cred->get<std::string>();
        }
        out.push_back(std::move(server));
    }
    return out;
}

}  // namespace lkpub
