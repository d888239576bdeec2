/* A class with a member its page lacks (Poll). */
class NODRA_API CNodraInterface {
public:
    CNodraInterface();
    int32_t Poll(int timeout);
private:
    nodra_session* m_pSession;
};
