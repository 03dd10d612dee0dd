/*
 * Builds and tears down a temporary root, the start-up settings that point into it and, if wanted,
 * a local server for the web calls. begin() calls end() first, so it can be repeated. The path
 * methods need the root it makes, and serve_event() goes through server(), which throws when there
 * is none. StandInInterpreter is independent of this and has its own folder.
 */
#include "support/sync_fixture.h"

#include "base/remote_api.h"
#include "support/file_contents.h"
#include "support/test_startup.h"

#include <stdexcept>

namespace test_support {

SyncFixture::SyncFixture(const QString &below_root, Web served_by) : data_below_root(below_root), web(served_by)
{
}

void SyncFixture::begin()
{
    end();
    temporary_root.emplace();
    if (!temporary_root->isValid())
        qFatal("cannot make the temporary root: %s", qPrintable(temporary_root->errorString()));
    test_startup::start(test_startup::environment({QStringLiteral("KESTRION_DATA_DIR=") + data_folder()}), root());
    if (web == Web::LocalServer) {
        local_server = std::make_unique<LocalServer>();
        // Must follow start(), which has just set the web settings from an environment that names
        // only the data folder.
        remote_api::init_settings({local_server->base_url(), true});
    }
}

void SyncFixture::end()
{
    local_server.reset();
    temporary_root.reset();
}

QString SyncFixture::root(const QString &relative) const
{
    return relative.isEmpty() ? temporary_root->path() : temporary_root->filePath(relative);
}

QString SyncFixture::data(const QString &relative) const
{
    // An empty relative leaves a trailing "/" on the data folder.
    return root(data_below_root + u'/' + relative);
}

QString SyncFixture::data_folder() const
{
    return root(data_below_root);
}

LocalServer &SyncFixture::server() const
{
    if (!local_server)
        throw std::logic_error("this fixture has no local server now");
    return *local_server;
}

void SyncFixture::serve_event(const std::string &answer) const
{
    const std::string body = server().with_base(answer);
    // "/selfie/" is 8 characters, so "/selfie/ana" is answered with "jpeg ana". body is captured
    // by value because the handler outlives this call.
    server().respond([body](const Received &request, httplib::Response &response) {
        if (request.path.starts_with("/api/operator/event/"))
            response.set_content(body, "application/json");
        else if (request.path.starts_with("/selfie/"))
            response.set_content("jpeg " + request.path.substr(8), "image/jpeg");
        else
            response.status = 404;
    });
}

StandInInterpreter::StandInInterpreter(const QByteArray &script)
{
    if (!folder.isValid())
        qFatal("cannot make the stand-in interpreter's folder: %s", qPrintable(folder.errorString()));
    program = folder.filePath(QStringLiteral("python-stand-in"));
    write_script_fixture(program, script);
}

} // namespace test_support
