// PipeWire headers first: they are plain C and must not meet Qt's keyword macros.
#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include "PipeWireCapture.h"

#include "PeerIdentity.h"
#include "core/GlobalConstants.h"

#include <QDir>
#include <chrono>
#include <map>
#include <mutex>

namespace zelvan::PipeWireCapture {

bool isScreencastNode(const Node& node) {
    if (node.mediaClass == QLatin1String("Stream/Output/Video")) return true;
    if (node.mediaClass != QLatin1String("Video/Source")) return false;
    const bool camera = node.deviceApi == QLatin1String("v4l2") || node.deviceApi == QLatin1String("libcamera") ||
                        node.factoryName.startsWith(QLatin1String("api.v4l2")) ||
                        node.factoryName.startsWith(QLatin1String("api.libcamera"));
    return !camera;
}

bool isCapturing(const std::vector<Node>& nodes, const std::vector<Link>& links,
                 const std::function<bool(qint64 pid)>& isOwnProcess) {
    std::map<uint32_t, const Node*> byId;
    for (const Node& n : nodes) byId[n.id] = &n;
    for (const Link& link : links) {
        if (!link.active) continue;
        auto out = byId.find(link.outputNode);
        if (out == byId.end() || !isScreencastNode(*out->second)) continue;
        auto in = byId.find(link.inputNode);
        const qint64 consumer = in == byId.end() ? 0 : in->second->processId;
        if (consumer > 0 && isOwnProcess && isOwnProcess(consumer)) continue;
        return true;
    }
    return false;
}

namespace {

QString prop(const struct spa_dict* props, const char* key) {
    if (!props) return QString();
    const char* v = spa_dict_lookup(props, key);
    return v ? QString::fromUtf8(v) : QString();
}

uint32_t propId(const struct spa_dict* props, const char* key) {
    bool ok = false;
    const uint32_t v = prop(props, key).toUInt(&ok);
    return ok ? v : 0;
}

}  // namespace

struct Layer::Impl {
    struct Bound {
        Impl* owner = nullptr;
        uint32_t id = 0;
        bool isLink = false;
        struct pw_proxy* proxy = nullptr;
        struct spa_hook listener {};
        Node node;
        Link link;
    };

    std::once_flag initOnce;
    struct pw_thread_loop* loop = nullptr;
    struct pw_context* context = nullptr;
    struct pw_core* core = nullptr;
    struct pw_registry* registry = nullptr;
    struct spa_hook coreListener {};
    struct spa_hook registryListener {};
    std::map<uint32_t, std::unique_ptr<Bound>> objects;  // guarded by the thread-loop lock
    bool broken = false;
    std::chrono::steady_clock::time_point lastAttempt{};
    QString ownApplication;

    ~Impl() {
        if (!loop) return;
        pw_thread_loop_lock(loop);
        disconnect();
        pw_thread_loop_unlock(loop);
        pw_thread_loop_stop(loop);
        if (context) pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }

    bool start() {
        std::call_once(initOnce, [this] {
            pw_init(nullptr, nullptr);
            // A missing daemon is a normal state here; keep the library's own warnings out of stderr.
            if (!qEnvironmentVariableIsSet("PIPEWIRE_DEBUG")) pw_log_set_level(SPA_LOG_LEVEL_NONE);
            loop = pw_thread_loop_new("zelvan-capture", nullptr);
            if (!loop) return;
            context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
            if (!context || pw_thread_loop_start(loop) != 0) {
                if (context) pw_context_destroy(context);
                context = nullptr;
            }
        });
        return loop && context;
    }

    // Lock held.
    void disconnect() {
        for (auto& [id, obj] : objects) {
            spa_hook_remove(&obj->listener);
            pw_proxy_destroy(obj->proxy);
        }
        objects.clear();
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<struct pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        broken = false;
    }

    // Lock held.
    void connect() {
        core = pw_context_connect(context, nullptr, 0);
        if (!core) return;
        static const struct pw_core_events coreEvents = [] {
            struct pw_core_events e {};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* data, uint32_t id, int, int res, const char*) {
                if (id == PW_ID_CORE && res == -EPIPE) static_cast<Impl*>(data)->broken = true;
            };
            return e;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);
        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const struct pw_registry_events registryEvents = [] {
            struct pw_registry_events e {};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                          const struct spa_dict* props) { static_cast<Impl*>(data)->added(id, type, props); };
            e.global_remove = [](void* data, uint32_t id) { static_cast<Impl*>(data)->removed(id); };
            return e;
        }();
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    }

    void added(uint32_t id, const char* type, const struct spa_dict* props) {
        const bool isNode = spa_streq(type, PW_TYPE_INTERFACE_Node);
        const bool isLink = spa_streq(type, PW_TYPE_INTERFACE_Link);
        if (!isNode && !isLink) return;
        removed(id);  // ids are reused: never keep a stale object under a new global
        auto obj = std::make_unique<Bound>();
        obj->owner = this;
        obj->id = id;
        obj->isLink = isLink;
        if (isNode) {
            obj->node.id = id;
            obj->node.mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
            obj->proxy = static_cast<struct pw_proxy*>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
            static const struct pw_node_events nodeEvents = [] {
                struct pw_node_events e {};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = [](void* data, const struct pw_node_info* info) {
                    auto* o = static_cast<Bound*>(data);
                    if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS) || !info->props) return;
                    o->node.mediaClass = prop(info->props, PW_KEY_MEDIA_CLASS);
                    o->node.deviceApi = prop(info->props, PW_KEY_DEVICE_API);
                    o->node.factoryName = prop(info->props, PW_KEY_FACTORY_NAME);
                    o->node.processId = prop(info->props, PW_KEY_APP_PROCESS_ID).toLongLong();
                };
                return e;
            }();
            if (!obj->proxy) return;
            pw_proxy_add_object_listener(obj->proxy, &obj->listener, &nodeEvents, obj.get());
        } else {
            obj->link.id = id;
            obj->link.outputNode = propId(props, PW_KEY_LINK_OUTPUT_NODE);
            obj->link.inputNode = propId(props, PW_KEY_LINK_INPUT_NODE);
            obj->proxy = static_cast<struct pw_proxy*>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
            static const struct pw_link_events linkEvents = [] {
                struct pw_link_events e {};
                e.version = PW_VERSION_LINK_EVENTS;
                e.info = [](void* data, const struct pw_link_info* info) {
                    auto* o = static_cast<Bound*>(data);
                    o->link.outputNode = info->output_node_id;
                    o->link.inputNode = info->input_node_id;
                    o->link.active = info->state == PW_LINK_STATE_ACTIVE;
                };
                return e;
            }();
            if (!obj->proxy) return;
            pw_proxy_add_object_listener(obj->proxy, &obj->listener, &linkEvents, obj.get());
        }
        objects[id] = std::move(obj);
    }

    void removed(uint32_t id) {
        auto it = objects.find(id);
        if (it == objects.end()) return;
        spa_hook_remove(&it->second->listener);
        pw_proxy_destroy(it->second->proxy);
        objects.erase(it);
    }

    // Keeps the connection up; quietly tries again every few seconds while the daemon is away.
    // Lock held.
    bool ensureConnected() {
        if (broken) disconnect();
        if (core) return true;
        const auto now = std::chrono::steady_clock::now();
        if (lastAttempt.time_since_epoch().count() != 0 && now - lastAttempt < std::chrono::seconds(5)) return false;
        lastAttempt = now;
        connect();
        return core != nullptr;
    }
};

Layer::Layer() : d(std::make_unique<Impl>()) {
    d->ownApplication = PeerIdentity::canonicalPath(GlobalConstants::applicationPath());
}

Layer::~Layer() = default;

void Layer::snapshot(std::vector<Node>& nodes, std::vector<Link>& links) {
    nodes.clear();
    links.clear();
    if (!d->start()) return;
    pw_thread_loop_lock(d->loop);
    if (d->ensureConnected()) {
        for (const auto& [id, obj] : d->objects) {
            if (obj->isLink)
                links.push_back(obj->link);
            else
                nodes.push_back(obj->node);
        }
    }
    pw_thread_loop_unlock(d->loop);
}

bool Layer::isConnected() {
    if (!d->start()) return false;
    pw_thread_loop_lock(d->loop);
    const bool up = d->ensureConnected();
    pw_thread_loop_unlock(d->loop);
    return up;
}

bool Layer::isCapturing() {
    std::vector<Node> nodes;
    std::vector<Link> links;
    snapshot(nodes, links);
    const QString own = d->ownApplication;
    return PipeWireCapture::isCapturing(nodes, links, [&own](qint64 pid) {
        return !own.isEmpty() && PeerIdentity::executableOf(pid_t(pid)) == own;
    });
}

}  // namespace zelvan::PipeWireCapture
