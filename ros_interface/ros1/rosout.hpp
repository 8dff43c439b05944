#pragma once
// The node log's publication on /rosout.

namespace ros1 {

// Installs the console's rosout sink: every ros_log entry is also published on
// /rosout as a rosgraph_msgs/Log of this node (level, node name, text, the module as
// file, line). The console prints the line itself, so nothing is printed twice.
// Needs a started ROS client.
void install_rosout_sink();

}  // namespace ros1
