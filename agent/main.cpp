#include "agent/Kadrill.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

int main(int argc, char** argv)
{
    Poco::AutoPtr<Kadrill> app = new Kadrill;
    try
    {
        app->init(argc, argv);
    }
    catch (Poco::Exception& exc)
    {
        app->logger().log(exc);
        return Poco::Util::Application::EXIT_CONFIG;
    }
    return app->run();
}
