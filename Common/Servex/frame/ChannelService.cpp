#include "Servex/frame/ChannelService.h"

#include <utility>

// Deleter of a channel: removes the channel's map entry, destroys the
// channel, then lets go of the service. It runs on whatever thread drops the
// channel's last reference.
class ChannelService::Deleter {
public:
    Deleter(std::shared_ptr<ChannelService> service, std::string id)
        : service_(std::move(service)), id_(std::move(id))
    {
    }

    // Called once the channel's shared pointer exists; before that (when the
    // shared pointer's own allocation fails) the deleter only deletes, since
    // its caller holds the service's mutex.
    void arm() { armed_ = true; }

    void operator()(ChannelManager* channel)
    {
        // Taken out of the deleter object, which the shared pointer's control
        // block may keep for as long as weak references remain.
        std::shared_ptr<ChannelService> service = std::move(service_);
        if (service && armed_) {
            std::lock_guard<std::mutex> lock(service->mutex_);
            auto it = service->channels_.find(id_);
            // A connection may have asked for this id after the last
            // reference went and before this lock was taken; it then got a
            // fresh channel, whose entry must stay. Only an entry whose
            // channel is gone is removed.
            if (it != service->channels_.end() && it->second.expired())
                service->channels_.erase(it);
        }
        delete channel;
        // `service` is released last, outside the service's mutex.
    }

private:
    std::shared_ptr<ChannelService> service_;
    std::string id_;
    bool armed_ = false;
};

ChannelService::ChannelService(size_t channelBudgetBytes) : channelBudgetBytes_(channelBudgetBytes) {}

ChannelService::~ChannelService() = default;

std::shared_ptr<ChannelManager> ChannelService::getManager(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end()) {
        if (std::shared_ptr<ChannelManager> live = it->second.lock())
            return live;
    }

    // The entry is made first, so that nothing below can fail once the
    // channel exists (dropping it here would run its deleter under this lock).
    if (it == channels_.end())
        it = channels_.emplace(id, std::weak_ptr<ChannelManager>()).first;
    std::shared_ptr<ChannelManager> channel;
    try {
        // shared_from_this fails with std::bad_weak_ptr when the service is
        // not owned by a shared pointer.
        Deleter deleter(shared_from_this(), id);
        channel = std::shared_ptr<ChannelManager>(new ChannelManager(channelBudgetBytes_), std::move(deleter));
    } catch (...) {
        channels_.erase(it);
        throw;
    }
    std::get_deleter<Deleter>(channel)->arm();
    it->second = channel;
    return channel;
}

void ChannelService::removeManager(const std::string& id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.erase(id);
}

bool ChannelService::hasChannel(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_.count(id) != 0;
}

ChannelManager::ChannelManager(size_t budgetBytes) : budget_(std::make_shared<Reqhub::SendBudget>(budgetBytes)) {}

ChannelManager::~ChannelManager() = default;

void ChannelManager::broadcast(Reqhub::Data data, const Reqhub::WebsocketHandler* sender)
{
    relay(Reqhub::SharedFrame::binary(std::move(data)), sender);
}

void ChannelManager::broadcast(std::string text, const Reqhub::WebsocketHandler* sender)
{
    relay(Reqhub::SharedFrame::text(std::move(text)), sender);
}

void ChannelManager::relay(const std::shared_ptr<const Reqhub::SharedFrame>& frame,
                           const Reqhub::WebsocketHandler* sender)
{
    // One buffer and one ticket for all receivers: the frame counts once,
    // until the last of them has written it. `send` only queues; the ticket
    // may go on any thread, and with it the budget wakes held-back senders
    // without taking this mutex. Declared first, this function's share goes
    // after the mutex is released.
    std::shared_ptr<const Reqhub::SendTicket> ticket;
    std::lock_guard<std::mutex> lock(mutex_);
    for (Reqhub::WebsocketHandler* member : handlers_) {
        if (member == sender)
            continue;
        if (!ticket)
            ticket = Reqhub::SendBudget::reserve(budget_, frame->size());
        member->send(frame, ticket);
    }
}

void ChannelManager::addHandler(Reqhub::WebsocketHandler* handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.insert(handler);
}

void ChannelManager::removeHandler(Reqhub::WebsocketHandler* handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(handler);
}

void ChannelManager::notify(Reqhub::WebsocketHandler* handler, std::string text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handlers_.count(handler))
        handler->send(std::move(text));
}

void ChannelManager::notify(Reqhub::WebsocketHandler* handler, Reqhub::Data data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handlers_.count(handler))
        handler->send(std::move(data));
}

ChannelHandler::ChannelHandler(std::shared_ptr<IChannelService> service) : service_(std::move(service)) {}

// A copy holds the same channel but is not a member of it: membership
// belongs to the handler object that joined.
ChannelHandler::ChannelHandler(const ChannelHandler& other)
    : Reqhub::WebsocketHandler(other), service_(other.service_), manager_(other.manager_)
{
}

// The source hands its channel over; it leaves the member set first, since
// without its channel reference it could never leave later.
ChannelHandler::ChannelHandler(ChannelHandler&& other) noexcept
    : Reqhub::WebsocketHandler(std::move(other))
{
    other.leave();
    service_ = std::move(other.service_);
    manager_ = std::move(other.manager_);
}

ChannelHandler& ChannelHandler::operator=(const ChannelHandler& other)
{
    if (this != &other) {
        leave();
        Reqhub::WebsocketHandler::operator=(other);
        service_ = other.service_;
        manager_ = other.manager_;
    }
    return *this;
}

ChannelHandler& ChannelHandler::operator=(ChannelHandler&& other) noexcept
{
    if (this != &other) {
        leave();
        other.leave();
        Reqhub::WebsocketHandler::operator=(std::move(other));
        service_ = std::move(other.service_);
        manager_ = std::move(other.manager_);
    }
    return *this;
}

ChannelHandler::~ChannelHandler()
{
    // A handler destroyed without a disconnect must not stay behind as a
    // member; this also waits out a broadcast that is sending to it.
    leave();
    manager_.reset();
    service_.reset();
}

void ChannelHandler::leave()
{
    if (manager_)
        manager_->removeHandler(this);
}

void ChannelHandler::onConnect(Reqhub::RequestParameters&& parameters)
{
    if (!service_)
        return;
    std::string id;
    auto it = parameters.routeParameters.find("id");
    if (it != parameters.routeParameters.end())
        id = it->second;

    // The service's mutex is released before the channel's is taken.
    std::shared_ptr<ChannelManager> channel = service_->getManager(id);
    if (channel != manager_) {
        leave();
        manager_ = std::move(channel);
    }
    manager_->addHandler(this);
    // What this connection sends goes to the channel's receivers: it reads
    // no faster than they take it.
    limitReadingBy(manager_->budget());
}

void ChannelHandler::onDisconnect()
{
    leave();
}

void ChannelHandler::onReceive(std::string&& text)
{
    if (manager_)
        manager_->broadcast(std::move(text), this);
}

void ChannelHandler::onReceive(Reqhub::Data&& data)
{
    if (manager_)
        manager_->broadcast(std::move(data), this);
}
