#include "mdns_advert.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

namespace ktscan_serve {

// Everything runs on avahi's poll thread (callbacks) or under its lock (start and end).
struct MdnsAdvert::State {
    Advertisement ad;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    bool said_absent = false;
    bool said_published = false;

    void Say(const char* text) { std::fprintf(stderr, "ktscan serve: %s\n", text); }

    void Absent() {
        if (said_absent) return;
        said_absent = true;
        Say("not advertised on the network (no avahi daemon is running); clients can still "
            "be given the address");
    }

    bool AddService(const char* type, int port, AvahiStringList* txt) {
        return avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    AvahiPublishFlags(0), name.c_str(), type,
                                                    nullptr, nullptr, uint16_t(port), txt) == 0;
    }

    void Publish(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, &State::OnGroup, this);
        if (!group) return;
        if (!avahi_entry_group_is_empty(group)) return;
        const char* host = avahi_client_get_host_name_fqdn(c);
        const std::string base =
            "http://" + std::string(host ? host : "localhost") + ":" + std::to_string(ad.port);
        std::vector<std::string> txt = ad.txt;
        txt.push_back("adminurl=" + base + ad.admin_path);
        txt.push_back("representation=" + base + ad.icon_path);
        std::vector<const char*> items;
        for (const auto& t : txt) items.push_back(t.c_str());
        AvahiStringList* list =
            avahi_string_list_new_from_array(items.data(), static_cast<int>(items.size()));
        bool ok = AddService("_uscan._tcp", ad.port, list);
        if (ok && ad.tls_port) ok = AddService("_uscans._tcp", ad.tls_port, list);
        avahi_string_list_free(list);
        if (ok) ok = avahi_entry_group_commit(group) == 0;
        if (!ok) {
            const int e = avahi_client_errno(c);
            if (e == AVAHI_ERR_COLLISION) return Rename();
            std::fprintf(stderr, "ktscan serve: advertising failed: %s\n", avahi_strerror(e));
        }
    }

    void Rename() {
        char* next = avahi_alternative_service_name(name.c_str());
        std::fprintf(stderr,
                     "ktscan serve: the name \"%s\" is taken on the network; using \"%s\"\n",
                     name.c_str(), next);
        name = next;
        avahi_free(next);
        said_published = false;
        if (group) avahi_entry_group_reset(group);
        if (client) Publish(client);
    }

    static void OnGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* data) {
        auto* s = static_cast<State*>(data);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) return s->Rename();
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && !s->said_published) {
            s->said_published = true;
            std::fprintf(stderr, "ktscan serve: advertised as \"%s\" (_uscan._tcp%s)\n",
                         s->name.c_str(), s->ad.tls_port ? " and _uscans._tcp" : "");
        }
    }

    static void OnClient(AvahiClient* c, AvahiClientState state, void* data) {
        auto* s = static_cast<State*>(data);
        s->client = c;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                s->said_absent = false;
                s->Publish(c);
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                if (s->group) avahi_entry_group_reset(s->group);
                break;
            case AVAHI_CLIENT_CONNECTING:
                s->Absent();
                break;
            case AVAHI_CLIENT_FAILURE:
                // The daemon went away: start over and wait for it to come back.
                if (s->group) s->group = nullptr;
                s->Absent();
                avahi_client_free(c);
                s->client = nullptr;
                s->Connect();
                break;
        }
    }

    bool Connect() {
        int error = 0;
        AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                          &State::OnClient, this, &error);
        if (!c) {
            Absent();
            return false;
        }
        client = c;
        return true;
    }
};

std::unique_ptr<MdnsAdvert> MdnsAdvert::Start(const Advertisement& ad) {
    std::unique_ptr<MdnsAdvert> m(new MdnsAdvert());
    m->state_ = std::make_unique<State>();
    State& s = *m->state_;
    s.ad = ad;
    s.name = ad.name;
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        s.Absent();
        return nullptr;
    }
    avahi_threaded_poll_lock(s.poll);
    s.Connect();
    avahi_threaded_poll_unlock(s.poll);
    if (avahi_threaded_poll_start(s.poll) < 0) {
        s.Absent();
        return nullptr;
    }
    return m;
}

MdnsAdvert::~MdnsAdvert() {
    if (!state_ || !state_->poll) return;
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client) avahi_client_free(state_->client);  // frees its groups too
    avahi_threaded_poll_free(state_->poll);
}

}  // namespace ktscan_serve
