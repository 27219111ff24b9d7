/*
 * test_resolver.h: a replaced name resolver for tests. It answers from a
 * table (a name that is not in it, or is in it as false, does not resolve;
 * one that is resolves to 127.0.0.1, an address nothing is asked to reach
 * when a test only asks whether a name resolves) and counts how often each
 * name was asked. The host core's system resolver is back when it goes.
 */
#ifndef TEST_RESOLVER_H
#define TEST_RESOLVER_H

#include "zem_host.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class Resolver {
public:
    explicit Resolver(std::map<std::string, bool> known = {}) : known_(std::move(known))
    {
        zh_resolver_replace([this](const std::string &host) {
            std::lock_guard<std::mutex> guard(lock_);
            asked_[host]++;
            auto it = known_.find(host);
            if (it != known_.end() && it->second)
                return std::vector<std::string>{"127.0.0.1"};
            return std::vector<std::string>();
        });
    }
    ~Resolver() { zh_resolver_replace(nullptr); }
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    /* How often each name was asked. */
    std::map<std::string, int> asked() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return asked_;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, bool> known_;
    std::map<std::string, int> asked_;
};

#endif
