#include "sync/Ombrix.h"

#include <Poco/AutoPtr.h>

int main(int argc, char** argv)
{
    Poco::AutoPtr<Ombrix::Ombrix> app = new Ombrix::Ombrix;
    app->init(argc, argv);
    const int code = app->run();
    app = nullptr;
    return code;
}
