#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::web {

// A group's members as the bot uses them: each member's user name and the
// name to show for it in that group (its DisplayName there, else its
// NickName). Packed into one buffer, since an account's groups run to tens
// of thousands of members; copies share the buffer until one of them adds.
class GroupMembers {
public:
    // A user name added twice keeps its first name.
    void add(std::string_view user_name, std::string_view shown_name);
    // The name to show, or none when the user is no member.
    std::optional<std::string_view> find(std::string_view user_name) const;
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Done adding: sorts for lookups by halving (until then they scan) and
    // gives back the room that adding one by one left over.
    void seal();

private:
    struct Member {
        uint32_t at;  // the user name, then the name to show, in packed
        uint32_t user_size;
        uint32_t shown_size;
    };
    struct Packed {
        std::string bytes;
        std::vector<Member> members;
        bool sorted = true;  // members by user name
    };
    std::string_view user_of(const Member& m) const;
    Packed& own_copy();

    std::shared_ptr<Packed> packed_;
};

}  // namespace tavrin::web
