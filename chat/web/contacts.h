// Contacts: the contact list's pages (webwxgetcontact), the group member
// batches (webwxbatchgetcontact), and the lists the bot asks for, answered
// from the contact book that the login filled and the sync loop keeps up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "chat/web/session.h"

namespace tavrin::web {

class WebContacts {
public:
    explicit WebContacts(SessionCore& core) : core_(core) {}

    std::vector<Contact> friend_list(bool refresh);
    std::vector<Contact> group_chat_list();
    std::optional<Contact> find_friend(const std::string& user_name);

    // Every page of the contact list, in order.
    std::vector<ContactRecord> fetch_contact_list(const char* op, const Session& s);
    // The records of these groups with their members, in batches the service takes.
    std::vector<ContactRecord> fetch_groups(const char* op, const Session& s, const std::vector<std::string>& groups);

private:
    SessionCore& core_;
};

}  // namespace tavrin::web
