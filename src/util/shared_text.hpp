// An immutable text shared by the records that repeat it: every message of a
// session names the same file in its locator, and a copy per message would
// cost a heap block each. Compares and converts like the std::string it holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tallow {

class SharedText {
public:
    SharedText() = default;
    SharedText(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}
    SharedText(std::string_view s) : SharedText(std::string(s)) {}
    SharedText(const char* s) : SharedText(std::string(s)) {}

    const std::string& str() const { return p_ ? *p_ : none(); }
    operator const std::string&() const { return str(); }
    operator std::string_view() const { return str(); }
    std::size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }

    friend bool operator==(const SharedText& a, const SharedText& b) { return a.p_ == b.p_ || a.str() == b.str(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

private:
    static const std::string& none() {
        static const std::string nothing;
        return nothing;
    }
    std::shared_ptr<const std::string> p_;
};

}  // namespace tallow
