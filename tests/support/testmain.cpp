#include <QCoreApplication>

#include <gmock/gmock.h>

// Test programs run with an application object, as the library's users do.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
