// Process entry of larchd. The application shell replaces this placeholder.
int main() {
  return 0;
}
