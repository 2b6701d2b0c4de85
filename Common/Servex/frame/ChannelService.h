#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Reqhub/Websocket.h"
#include "Zeduvo/IService.h"

class ChannelManager;

// Named channels between WebSocket connections.
class IChannelService : public Yx::IStatefulService {
public:
    ~IChannelService() override = default;
    // The live channel of that id, created when there is none.
    virtual std::shared_ptr<ChannelManager> getManager(const std::string& id) = 0;
};

// Keeps the live channels by id. The map holds weak references only: a
// channel lives as long as the handlers that hold it, and its map entry goes
// with it. Each channel keeps the service alive, so the service must be
// owned by a std::shared_ptr.
class ChannelService : public IChannelService, public std::enable_shared_from_this<ChannelService> {
public:
    // Bytes each channel may have queued for its receivers before its
    // senders are held back.
    static constexpr size_t kDefaultChannelBudgetBytes = 256u * 1024u * 1024u;

    explicit ChannelService(size_t channelBudgetBytes = kDefaultChannelBudgetBytes);
    ~ChannelService() override;

    std::shared_ptr<ChannelManager> getManager(const std::string& id) override;
    // Removes the id's map entry.
    void removeManager(const std::string& id);
    // True when the map has an entry for the id; for diagnostics and tests.
    bool hasChannel(const std::string& id) const;

private:
    class Deleter;

    const size_t channelBudgetBytes_;
    mutable std::mutex mutex_;
    std::map<std::string, std::weak_ptr<ChannelManager>> channels_;
};

// One channel: its members and the relay between them. The channel's mutex
// is held through a whole broadcast, so frames of one channel are relayed one
// at a time and no member leaves in the middle of one. A frame is one
// read-only buffer queued on every receiver; it counts against the channel's
// send budget until the last receiver has written it. While the budget is
// over, the members stop reading what they send (the server holds their
// reading back); no receiver is dropped for being slow.
class ChannelManager final {
public:
    explicit ChannelManager(size_t budgetBytes = ChannelService::kDefaultChannelBudgetBytes);
    ~ChannelManager();
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    // Sends the frame to every member but the sender.
    virtual void broadcast(Reqhub::Data data, const Reqhub::WebsocketHandler* sender);
    virtual void broadcast(std::string text, const Reqhub::WebsocketHandler* sender);

    void addHandler(Reqhub::WebsocketHandler* handler);
    void removeHandler(Reqhub::WebsocketHandler* handler);

    // What the channel's receivers have queued; members limit their reading by it.
    const std::shared_ptr<Reqhub::SendBudget>& budget() const { return budget_; }

protected:
    // Sends the frame to that one handler if it is a member.
    void notify(Reqhub::WebsocketHandler* handler, std::string text);
    void notify(Reqhub::WebsocketHandler* handler, Reqhub::Data data);

private:
    void relay(const std::shared_ptr<const Reqhub::SharedFrame>& frame, const Reqhub::WebsocketHandler* sender);

    const std::shared_ptr<Reqhub::SendBudget> budget_;
    std::mutex mutex_;
    std::set<Reqhub::WebsocketHandler*> handlers_;
};

// The WebSocket handler of one connection to /kv/v1/channel/{id}: joins the
// channel named by the route parameter "id" and relays every frame to it.
class ChannelHandler : public Reqhub::WebsocketHandler {
public:
    explicit ChannelHandler(std::shared_ptr<IChannelService> service);
    ChannelHandler(const ChannelHandler& other);
    ChannelHandler(ChannelHandler&& other) noexcept;
    ChannelHandler& operator=(const ChannelHandler& other);
    ChannelHandler& operator=(ChannelHandler&& other) noexcept;

    void onConnect(Reqhub::RequestParameters&& parameters) override;
    void onDisconnect() override;
    void onReceive(std::string&& text) override;
    void onReceive(Reqhub::Data&& data) override;
    ~ChannelHandler() override;

private:
    // Leaves the member set of the held channel (nothing when not a member).
    void leave();

    // Declared in this order so that the channel reference is released
    // before the service reference.
    std::shared_ptr<IChannelService> service_;
    std::shared_ptr<ChannelManager> manager_;
};
